"""An Image and its values: each double with its very bits and each text
as the file holds it, whichever way the bytes came; Python's habits on top
(typed values that are today's strings, ok and raise_for_error, the affine
order, a missing file's error, image bytes refused as a path); and the EPSG
code of the CRS the transform is in."""
import io
import json
import os
import pickle
import struct
import tempfile
import unittest

from support import (CITATION, DATA, EXACT, PROJECTED, SCALE, TIE, Case, contents, geotiff, identical, marvolan,
                     not_installed)


def bits(values):
    return [struct.pack("<d", float(v)).hex() for v in values]


class Exactness(Case):
    """The GeoTIFFs of EXACT, each read from a file, from memory, from a
    file-like object and from a callable: the numbers the builder wrote,
    bit for bit, and the citation's text as it is spelt."""

    def test_each_value_as_the_file_holds_it(self):
        with tempfile.TemporaryDirectory() as work:
            for case, fields, citation in EXACT:
                with self.subTest(case):
                    data = geotiff(**fields)
                    path = os.path.join(work, case.replace(" ", "-") + ".tif")
                    with open(path, "wb") as f:
                        f.write(data)
                    local = marvolan.read(path)
                    self.assertEqual(local.read_error, "none", local)
                    self.assertTrue(local.georeferencing.keys, local)
                    self.assertEqual(bits(local.tie_point), bits(fields.get("tie") or ()))
                    self.assertEqual(bits(local.pixel_scale), bits(fields.get("scale") or ()))
                    self.assertEqual(bits(local.georeferencing.transformation), bits(fields.get("matrix") or ()))
                    keys = {k.id: k for k in local.georeferencing.keys}
                    if citation is not None:
                        self.assertEqual(keys[1026].text, citation)
                    for key in local.georeferencing.keys:
                        self.assertEqual(key.text is None, key.type != "ascii", key)
                    self.assertSameImage(marvolan.read_bytes(data, path), local, "from memory")
                    self.assertSameImage(marvolan.read(io.BytesIO(data), name=path), local, "from a BytesIO")
                    self.assertSameImage(marvolan.read(lambda o, s: data[o:o + s], name=path, size=len(data)), local,
                                         "from a callable")

    def test_test_images_alike_every_way(self):
        for name in sorted(os.listdir(DATA)):
            with self.subTest(name):
                path = os.path.join(DATA, name)
                data = contents(path)
                local = marvolan.read(path)
                # No world file lies beside these, so a path and its bytes read alike.
                self.assertSameImage(marvolan.read_bytes(data, path), local, "from memory")
                self.assertSameImage(marvolan.read(io.BytesIO(data), name=path), local, "from a BytesIO")


# The ways a caller of 2.7, when these were plain strings, may have used a value.
USES = [
    ("==", lambda v, s: v == s and not v != s),
    ("a dict's key", lambda v, s: {s: 1}.get(v) == 1 and {v: 1}.get(s) == 1),
    ("in a set", lambda v, s: v in {s}),
    ("% s", lambda v, s: "%s" % v == s),
    ("str()", lambda v, s: str(v) == s),
    ("an f-string", lambda v, s: f"{v}" == s and f"{v:>20}" == "%20s" % s),
    ("format", lambda v, s: "{}".format(v) == s),
    ("json.dumps", lambda v, s: json.dumps({"k": v}) == json.dumps({"k": s}) and json.dumps({v: 0}) == json.dumps({s: 0})),
    ("a str", lambda v, s: isinstance(v, str) and v.upper() == s.upper() and v + "!" == s + "!"),
    ("sorted among strings", lambda v, s: sorted([v, "zzz", ""]) == sorted([s, "zzz", ""])),
    ("pickled", lambda v, s: pickle.loads(pickle.dumps(v)) == s),
]


class TypedValues(Case):
    """Each enumeration's members are the strings the JSON report writes,
    and a caller's uses of those strings hold."""

    def test_members_are_the_json_spellings(self):
        spellings = {marvolan.ReadError: ["none", "missing", "noPermission", "notAnImage", "cutShort", "damaged",
                                          "unsupported", "system", "fault"],
                     marvolan.FieldState: ["absent", "read", "unreadable"],
                     marvolan.TransformSource: ["none", "tiePointAndScale", "transformation", "worldFile"],
                     marvolan.RasterType: ["area", "point"],
                     marvolan.KeyType: ["short", "double", "ascii"]}
        for kind, strings in spellings.items():
            self.assertEqual([m.value for m in kind], strings, kind)
            for member, string in zip(kind, strings):
                for use, holds in USES:
                    with self.subTest(member=member, use=use):
                        self.assertTrue(holds(member, string))

    def test_an_image_holds_members(self):
        image = marvolan.read(os.path.join(DATA, "geo-le.tif"))
        g = image.georeferencing
        self.assertIs(image.read_error, marvolan.ReadError.NONE)
        self.assertIs(g.transform_source, marvolan.TransformSource.TIE_POINT_AND_SCALE)
        self.assertIsInstance(g.raster_type, marvolan.RasterType)
        self.assertTrue(all(isinstance(k.type, marvolan.KeyType) for k in g.keys))
        self.assertTrue(all(isinstance(state, marvolan.FieldState) for state, _ in g.fields.values()))
        self.assertIs(marvolan.read(os.path.join(DATA, "absent.tif")).read_error, marvolan.ReadError.MISSING)


class Outcome(Case):
    """ok, raise_for_error, and what error says, for images read and not."""

    def test_ok_and_raise_for_error(self):
        with tempfile.TemporaryDirectory() as work:
            missing = os.path.join(work, "gone.tif")
            on_the_way = os.path.join(work, "no folder", "gone.png")
            cases = [  # (what, read, ok, read_error, error)
                ("an image", lambda: marvolan.read(os.path.join(DATA, "geo-le.tif")), True, "none", ""),
                ("a photo without georeferencing", lambda: marvolan.read(os.path.join(DATA, "camera.jpg")), True,
                 "none", ""),
                ("a missing file", lambda: marvolan.read(missing), False, "missing",
                 "open %s: No such file or directory" % missing),
                ("a missing folder on the way", lambda: marvolan.read(on_the_way), False, "missing",
                 "open %s: No such file or directory" % on_the_way),
                ("no bytes", lambda: marvolan.read_bytes(b"", "empty.tif"), False, "cutShort", "EOF"),
                ("another kind's bytes", lambda: marvolan.read_bytes(contents(os.path.join(DATA, "png8.png")), "a.tif"),
                 False, "notAnImage", "Not a TIFF"),
                ("an extension no reader has", lambda: marvolan.read(os.path.join(DATA, "expected.tsv")), False,
                 "unsupported", "Unsupported file type"),
            ]
            for what, read, ok, read_error, error in cases:
                with self.subTest(what):
                    image = read()
                    self.assertEqual((image.ok, image.read_error, image.error), (ok, read_error, error))
                    if ok:
                        self.assertIs(image.raise_for_error(), image)
                        continue
                    with self.assertRaises(marvolan.ImageError) as raised:
                        image.raise_for_error()
                    self.assertIs(raised.exception.image, image)
                    self.assertEqual(raised.exception.read_error, read_error)
                    self.assertEqual(str(raised.exception), error)
                    self.assertIsInstance(raised.exception, marvolan.MarvolanError)

    def test_a_missing_files_texts_are_the_reports(self):
        image = marvolan.read(os.path.join(DATA, "absent.tif"))
        self.assertFalse(image.found)
        self.assertEqual(image.texts, {"Model Tie Point": "", "Pixel Scale": "", "Image Width": "", "Image Height": ""})

    def test_image_bytes_given_as_a_path(self):
        data = contents(os.path.join(DATA, "png8.png"))
        for what, call, error in [
                ("read", lambda: marvolan.read(data), ValueError),
                ("json_entry", lambda: marvolan.json_entry(data), ValueError),
                ("report_entry", lambda: marvolan.report_entry(data), ValueError),
                ("read of a bytearray", lambda: marvolan.read(bytearray(data)), TypeError),
                ("read of a memoryview", lambda: marvolan.read(memoryview(data)), TypeError),
                ("read_many", lambda: marvolan.read_many([data]), marvolan.ReadManyError)]:
            with self.subTest(what):
                with self.assertRaises(error) as raised:
                    call()
                cause = raised.exception.errors[0][1] if error is marvolan.ReadManyError else raised.exception
                self.assertIn("read_bytes(data, name)", str(cause))
        with self.assertRaisesRegex(ValueError, "^a path with a 0 byte in it: 'a\\\\x00b.tif'$"):
            marvolan.read("a\0b.tif")


class Affine(Case):
    """Georeferencing.affine: the transform in rasterio's order."""

    def test_the_affine_order(self):
        # A rotated image's matrix: x = m0*col + m1*row + m3, y = m4*col + m5*row + m7.
        m = (0.866, -0.5, 0, 300000, 0.5, 0.866, 0, 5000000, 0, 0, 1, 0, 0, 0, 0, 1)
        image = marvolan.read_bytes(geotiff(matrix=m, keys=PROJECTED), "rotated.tif")
        self.assertEqual(image.georeferencing.affine, (m[0], m[1], m[3], m[4], m[5], m[7]))
        image = marvolan.read_bytes(geotiff(tie=TIE, scale=SCALE, keys=PROJECTED), "north-up.tif")
        self.assertEqual(image.georeferencing.affine, (10, 0, 500000, 0, -10, 4600000))
        self.assertEqual(image.stac_projection()[0]["proj:transform"], list(image.georeferencing.affine))
        self.assertIsNone(marvolan.read(os.path.join(DATA, "camera.jpg")).georeferencing.affine)

    def test_rasterios_transform(self):
        try:
            import rasterio
        except ImportError:
            not_installed("python3-rasterio, to hold the order to")
        for name in ("geo-le.tif", "geo-be.tif", "geo-tiled-deflate.tif"):
            with self.subTest(name), rasterio.Env(GDAL_PAM_ENABLED="NO"), rasterio.open(os.path.join(DATA, name)) as ds:
                self.assertEqual(rasterio.Affine(*marvolan.read(os.path.join(DATA, name)).georeferencing.affine),
                                 ds.transform)


class Epsg(Case):
    """Georeferencing.epsg: the code of the CRS the transform's coordinates are in."""

    def test_by_model_and_keys(self):
        model = {"projected": [(1024, 0, 1, 1)], "geographic": [(1024, 0, 1, 2)], "geocentric": [(1024, 0, 1, 3)],
                 "no": []}
        projected, geographic = [(3072, 0, 1, 32633)], [(2048, 0, 1, 4326)]
        for what, keys, epsg in [
                ("a projected model with both CRSs", model["projected"] + geographic + projected, 32633),
                ("a projected model naming only its geographic CRS", model["projected"] + geographic, None),
                ("a geographic model with both CRSs", model["geographic"] + geographic + projected, 4326),
                ("a geographic model naming only a projected CRS", model["geographic"] + projected, None),
                ("no model type, both CRSs", model["no"] + geographic + projected, 32633),
                ("no model type, the geographic CRS", model["no"] + geographic, 4326),
                ("no model type, the projected CRS", model["no"] + projected, 32633),
                ("a geocentric model", model["geocentric"] + geographic + projected, None),
                ("a user-defined projected CRS", model["projected"] + geographic + [(3072, 0, 1, 32767)], None),
                ("no CRS", model["projected"], None)]:
            with self.subTest(what):
                image = marvolan.read_bytes(geotiff(tie=TIE, scale=SCALE, keys=keys), "a.tif")
                self.assertEqual(image.georeferencing.epsg, epsg)


if __name__ == "__main__":
    unittest.main()
