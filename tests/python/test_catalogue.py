"""The catalogue faces: the raster's structure as the Image gives it, and
STAC Items valid against the STAC schemas at hand (item, projection v2,
raster v2, file), for images of each kind: GDAL's COG, a float image with
NaN for nodata, a CRS of the file's own, a compound CRS, an EPSG:4326 image,
a JPEG, a PNG."""
import json
import math
import os
import shutil
import tempfile
import unittest

from support import DATA, ROOT, marvolan, not_installed

SCHEMAS = os.path.join(ROOT, "..", "shared", "data", "stac-schemas")
if not os.path.isdir(SCHEMAS):
    SCHEMAS = "/work/shared/data/stac-schemas"


def validator():
    """A validator of Items against the item schema and the three extensions'
    schemas, every reference resolved to the files at hand; GeoJSON's and
    PROJJSON's own schemas, which are not at hand, to the empty schema."""
    import jsonschema
    store = {}
    # The Item's own schemas: the one folder of the set whose json-schema holds item.json.
    item_schemas = next(os.path.join(SCHEMAS, d, "json-schema") for d in sorted(os.listdir(SCHEMAS))
                        if os.path.exists(os.path.join(SCHEMAS, d, "json-schema", "item.json")))
    base = None
    for name in os.listdir(item_schemas):
        with open(os.path.join(item_schemas, name)) as f:
            schema = json.load(f)
        if name == "item.json":
            base = schema["$id"].rsplit("/", 1)[0]
        store[name] = schema
    resolved = {"%s/%s" % (base, name): schema for name, schema in store.items()}
    extensions = {}
    for name in ("projection.json", "raster.json", "file.json"):
        with open(os.path.join(SCHEMAS, name)) as f:
            schema = json.load(f)
        extensions[schema["$id"].rstrip("#")] = schema
        resolved[schema["$id"].rstrip("#")] = schema

    class Offline(jsonschema.RefResolver):
        def resolve_remote(self, uri):
            if uri in resolved:
                return resolved[uri]
            return {}  # GeoJSON's and PROJJSON's schemas

    def check(item):
        for schema in [store["item.json"]] + [extensions[e] for e in item["stac_extensions"]]:
            cls = jsonschema.validators.validator_for(schema)
            cls(schema, resolver=Offline.from_schema(schema, store=resolved)).validate(item)

    return check


def gdal_images(folder):
    """Images of each kind, made by GDAL's own writers; None without GDAL."""
    try:
        from osgeo import gdal, osr
    except ImportError:
        return None
    gdal.UseExceptions()
    gdal.SetConfigOption("GDAL_PAM_ENABLED", "NO")
    made = {}

    def create(name, width, height, bands, kind, srs, gt, options=(), driver="GTiff", nodata=None):
        mem = gdal.GetDriverByName("MEM").Create("", width, height, bands, kind)
        s = osr.SpatialReference()
        s.SetFromUserInput(srs)
        mem.SetSpatialRef(s)
        mem.SetGeoTransform(gt)
        for b in range(bands):
            if nodata is not None:
                mem.GetRasterBand(b + 1).SetNoDataValue(nodata)
        mem.GetRasterBand(1).SetScale(0.5)
        mem.GetRasterBand(1).SetOffset(-3)
        mem.GetRasterBand(1).SetUnitType("m")
        path = os.path.join(folder, name)
        gdal.GetDriverByName(driver).CreateCopy(path, mem, options=list(options))
        made[name] = path

    create("cog.tif", 600, 400, 3, gdal.GDT_UInt16, "EPSG:32633", (500000, 10, 0, 4600000, 0, -10),
           ["COMPRESS=DEFLATE", "BLOCKSIZE=128"], driver="COG", nodata=-9999)
    create("float.tif", 40, 30, 1, gdal.GDT_Float32, "EPSG:4326", (10, 0.01, 0, 50, 0, -0.01), nodata=float("nan"))
    create("own.tif", 40, 30, 1, gdal.GDT_Int16,
           "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=0 +y_0=0 +ellps=GRS80 +units=m +no_defs",
           (0, 30, 0, 0, 0, -30))
    create("compound.tif", 40, 30, 1, gdal.GDT_Byte, "EPSG:32633+5773", (500000, 10, 0, 4600000, 0, -10))
    return made


class Structure(unittest.TestCase):
    def test_a_cog_as_gdal_writes_it(self):
        with tempfile.TemporaryDirectory() as work:
            made = gdal_images(work)
            if made is None:
                not_installed("python3-gdal")
            image = marvolan.read(made["cog.tif"])
            self.assertEqual(3, len(image.bands))
            self.assertEqual("uint16", image.data_type)
            self.assertEqual(-9999.0, image.nodata)
            self.assertEqual((128, 128), image.block_size)
            self.assertEqual("deflate", image.compression)
            self.assertEqual(((300, 200), (150, 100), (75, 50)), image.overviews)
            self.assertIs(True, image.is_cog)
            self.assertEqual((0.5, -3.0, "m"), (image.bands[0].scale, image.bands[0].offset, image.bands[0].unit))
            floating = marvolan.read(made["float.tif"])
            self.assertEqual("float32", floating.data_type)
            self.assertTrue(math.isnan(floating.nodata))

    def test_the_json_report_and_the_package_agree(self):
        path = os.path.join(DATA, "palette.png")
        entry = json.loads(marvolan.json_entry(path))["structure"]
        image = marvolan.read(path)
        self.assertEqual([b["dataType"] for b in entry["bands"]], [b.data_type for b in image.bands])
        self.assertEqual(entry["colourType"]["name"], image.structure.colour_type)
        self.assertEqual(entry["paletteEntries"], image.structure.palette_entries)
        self.assertEqual({k: v["state"] for k, v in entry["fields"].items()},
                         {k: v[0] for k, v in image.structure.fields.items()})


class Stac(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(SCHEMAS):
            self.skipTest("the STAC schemas are not at %s" % SCHEMAS)
        try:
            import jsonschema  # noqa: F401
        except ImportError:
            not_installed("python3-jsonschema")
        self.check = validator()

    def test_items_of_each_kind_are_valid(self):
        with tempfile.TemporaryDirectory() as work:
            made = gdal_images(work) or {}
            for name in ("geo-le.tif", "baseline.jpg", "palette.png", "png16.png", "multipage.tif"):
                made[name] = shutil.copy(os.path.join(DATA, name), os.path.join(work, name))
            for name, path in sorted(made.items()):
                with self.subTest(name):
                    missing = {}
                    item = marvolan.read(path).stac_item(datetime="2024-05-01T00:00:00Z", missing=missing)
                    self.check(item)
                    self.assertEqual(os.path.splitext(name)[0], item["id"])
                    asset = item["assets"]["data"]
                    self.assertEqual(os.path.getsize(path), asset["file:size"])
                    self.assertTrue(asset["bands"])
                    if item["geometry"] is None:
                        self.assertIn("geometry", missing)
                        self.assertNotIn("bbox", item)

    def test_the_footprint_and_the_crs(self):
        with tempfile.TemporaryDirectory() as work:
            made = gdal_images(work)
            if made is None:
                not_installed("python3-gdal")
            cog = marvolan.read(made["cog.tif"]).stac_item()
            self.assertEqual("EPSG:32633", cog["properties"]["proj:code"])
            self.assertEqual("image/tiff; application=geotiff; profile=cloud-optimized", cog["assets"]["data"]["type"])
            self.assertEqual({"data_type": "uint16", "nodata": -9999.0, "unit": "m", "raster:scale": 0.5,
                              "raster:offset": -3.0}, cog["assets"]["data"]["bands"][0])
            west, south, east, north = cog["bbox"]
            self.assertTrue(14.9 < west < east < 15.2 and 41.4 < south < north < 41.6, cog["bbox"])
            floating = marvolan.read(made["float.tif"]).stac_item()
            self.assertEqual([10.0, 49.7, 10.4, 50.0], [round(v, 9) for v in floating["bbox"]])
            self.assertEqual("nan", floating["assets"]["data"]["bands"][0]["nodata"])
            try:
                import pyproj
            except ImportError:
                not_installed("python3-pyproj")
            for name in ("own.tif", "compound.tif"):
                with self.subTest(name):
                    missing = {}
                    item = marvolan.read(made[name]).stac_item(missing=missing)
                    props = item["properties"]
                    self.assertIsNone(props["proj:code"])
                    self.assertIn("proj:wkt2", props, missing)
                    self.assertIn("bbox", item, missing)
                    from osgeo import gdal, osr
                    theirs = osr.SpatialReference()
                    theirs.ImportFromWkt(gdal.Open(made[name]).GetProjection())
                    ours = osr.SpatialReference()
                    ours.ImportFromWkt(props["proj:wkt2"])
                    self.assertTrue(ours.IsSame(theirs, ["IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES",
                                                         "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS"]) or
                                    pyproj.CRS(props["proj:wkt2"]).equals(pyproj.CRS(theirs.ExportToWkt()),
                                                                           ignore_axis_order=True),
                                    "%s: %s against GDAL's %s" % (name, props["proj:wkt2"], theirs.ExportToWkt()))

    def test_a_static_catalogue_of_a_folder(self):
        with tempfile.TemporaryDirectory() as work:
            images = [shutil.copy(os.path.join(DATA, n), os.path.join(work, n)) for n in ("geo-le.tif", "png8.png")]
            items = [marvolan.read(p).stac_item(datetime="2024-05-01T00:00:00Z") for p in images]
            out = os.path.join(work, "stac")
            catalogue = marvolan.stac_catalogue(items, out)
            with open(catalogue) as f:
                root = json.load(f)
            self.assertEqual(["./geo-le/geo-le.json", "./png8/png8.json"],
                             [link["href"] for link in root["links"] if link["rel"] == "item"])
            for link in root["links"]:
                if link["rel"] == "item":
                    with open(os.path.join(out, link["href"])) as f:
                        self.check(json.load(f))


if __name__ == "__main__":
    unittest.main()
