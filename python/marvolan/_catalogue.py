"""What a catalogue needs of an image beside where it lies: its bands, data
types, nodata, layout and overviews (Image.structure and its shortcuts), and
a whole STAC Item made from the header alone (Image.stac_item, stac_asset).

    image = marvolan.read("sheet1.tif")
    image.bands          # (Band(data_type="uint16", bits=16, nodata=-9999.0, ...), ...)
    image.data_type      # "uint16": numpy's name, the first band's
    image.nodata         # -9999.0 (NaN and the infinities as floats); None without
    image.block_size     # (512, 512): a tile's or a strip's width and height
    image.compression    # "deflate", as rasterio's profile spells it; None without
    image.overviews      # ((5000, 5000), (2500, 2500)): each overview's width and height
    image.is_cog         # True for a cloud-optimised layout; None where the read cannot tell
    item = image.stac_item(id="sheet1", datetime="2024-05-01T00:00:00Z", href="s3://bucket/sheet1.tif")
"""
import ctypes
import datetime as _datetime
import math
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

_FLAG_STRUCTURE = 16
_BANDS, _COMPRESSION, _PHOTOMETRIC, _PLANAR, _PREDICTOR, _BLOCKS, _NODATA, _BAND_METADATA, _OVERVIEWS, \
    _CLOUD_OPTIMISED, _COLOUR_TYPE, _PALETTE = range(8, 20)
_BAND_SCALE, _BAND_OFFSET, _BAND_UNIT, _BAND_DESCRIPTION = 1, 2, 3, 4
# Each structure field by its JSON report's name, with the C field id.
_STRUCTURE_FIELDS = {"bands": _BANDS, "compression": _COMPRESSION, "photometric": _PHOTOMETRIC, "planar": _PLANAR,
                     "predictor": _PREDICTOR, "blocks": _BLOCKS, "nodata": _NODATA, "bandMetadata": _BAND_METADATA,
                     "overviews": _OVERVIEWS, "cloudOptimised": _CLOUD_OPTIMISED, "colourType": _COLOUR_TYPE,
                     "palette": _PALETTE}
# The library's codes as Python's values: the one translation of each (tests/meanings holds them to C and JSON).
_DATA_TYPES = {0: None, 1: "uint8", 2: "int8", 3: "uint16", 4: "int16", 5: "uint32", 6: "int32", 7: "uint64",
               8: "int64", 9: "float16", 10: "float32", 11: "float64", 12: "cint16", 13: "cint32", 14: "cfloat32",
               15: "cfloat64", 16: "other"}
_DIRECTORY_KINDS = {1: "overview", 2: "mask", 3: "maskOverview", 4: "page"}
_BLOCK_KINDS = {1: "strips", 2: "tiles"}

_RECORD = ctypes.c_void_p
_OUT = ctypes.POINTER
PROTOTYPES = {
    "marvolan_value": (ctypes.c_int, [_RECORD, ctypes.c_int, _OUT(ctypes.c_double)]),
    "marvolan_value_text": (ctypes.c_char_p, [_RECORD, ctypes.c_int]),
    "marvolan_band": (ctypes.c_int, [_RECORD, ctypes.c_size_t, _OUT(ctypes.c_uint)]),
    "marvolan_band_value": (ctypes.c_int, [_RECORD, ctypes.c_size_t, ctypes.c_int, _OUT(ctypes.c_double)]),
    "marvolan_band_text": (ctypes.c_char_p, [_RECORD, ctypes.c_size_t, ctypes.c_int]),
    "marvolan_directory": (ctypes.c_int, [_RECORD, ctypes.c_size_t, _OUT(ctypes.c_ulong), _OUT(ctypes.c_ulong)]),
}

STAC_VERSION = "1.1.0"
PROJECTION = "https://stac-extensions.github.io/projection/v2.0.0/schema.json"
RASTER = "https://stac-extensions.github.io/raster/v2.0.0/schema.json"
FILE = "https://stac-extensions.github.io/file/v2.1.0/schema.json"


@dataclass(frozen=True)
class Band:
    """One band: its data type as numpy names it, its bits as the file gives them, and GDAL's metadata."""
    data_type: Optional[str]                     # "uint8" ... "cfloat64", "other"; None when it cannot be read
    bits: int                                    # 12 for a 12-bit band, whose data type is uint16
    nodata: Optional[float] = None               # GDAL's nodata value, the same for every band
    scale: Optional[float] = None
    offset: Optional[float] = None
    unit: str = ""
    description: str = ""


@dataclass(frozen=True)
class Directory:
    """A directory after a TIFF's first: an overview, a mask, a mask's overview or another page."""
    kind: str                                    # "overview", "mask", "maskOverview", "page"
    width: int
    height: int


@dataclass(frozen=True)
class Structure:
    """The raster's structure as the library read it, each field with its state."""
    fields: Dict[str, Tuple[str, str]]           # each field's state ("absent", "read", "unreadable") and why
    bands: Tuple[Band, ...] = ()
    compression: Optional[str] = None            # "none", "lzw", "deflate", ...; None when the file says none
    compression_code: Optional[int] = None
    photometric: Optional[str] = None            # "minisblack", "rgb", "palette", ...
    planar: Optional[int] = None                 # 1 chunky (pixel-interleaved), 2 planar (band-interleaved)
    predictor: Optional[str] = None              # "none", "horizontal", "floating point"
    blocks: Optional[str] = None                 # "strips" or "tiles"
    block_size: Optional[Tuple[int, int]] = None
    nodata: Optional[float] = None
    nodata_text: Optional[str] = None            # GDAL_NODATA as written, a text that is no number included
    directories: Tuple[Directory, ...] = ()
    cloud_optimised: Optional[bool] = None       # None where the read cannot tell (see fields["cloudOptimised"])
    layout_block: Optional[str] = None           # GDAL's layout block, as written
    colour_type: Optional[str] = None            # a PNG's: "greyscale", "rgb", "palette", ...
    palette_entries: Optional[int] = None


def read_structure(lib, record, states) -> Optional[Structure]:
    """The Structure of a record read with the structure bit; states gives
    (state, reason) of a field id, as marvolan_field_state says it."""
    fields = {name: states(which) for name, which in _STRUCTURE_FIELDS.items()}
    number, text = ctypes.c_double(), lib.marvolan_value_text

    def value(which):
        return number.value if lib.marvolan_value(record, which, number) else None

    def words(which):
        raw = text(record, which)
        return raw.decode("utf-8", "replace") if raw is not None else None

    nodata = value(_NODATA)
    bits, count = ctypes.c_uint(), int(value(_BANDS) or 0)
    bands = []
    for k in range(count):
        kind = _DATA_TYPES[lib.marvolan_band(record, k, bits)]
        scale = number.value if lib.marvolan_band_value(record, k, _BAND_SCALE, number) else None
        offset = number.value if lib.marvolan_band_value(record, k, _BAND_OFFSET, number) else None
        bands.append(Band(data_type=kind, bits=bits.value, nodata=nodata, scale=scale, offset=offset,
                          unit=(lib.marvolan_band_text(record, k, _BAND_UNIT) or b"").decode("utf-8", "replace"),
                          description=(lib.marvolan_band_text(record, k, _BAND_DESCRIPTION) or b"").decode(
                              "utf-8", "replace")))
    width, height = ctypes.c_ulong(), ctypes.c_ulong()
    directories = tuple(Directory(_DIRECTORY_KINDS[lib.marvolan_directory(record, k, width, height)], width.value,
                                  height.value) for k in range(int(value(_OVERVIEWS) or 0)))
    sizes = _OUT(ctypes.c_double)()
    n = lib.marvolan_numbers(record, _BLOCKS, sizes)
    cog = value(_CLOUD_OPTIMISED)
    code, planar, palette = value(_COMPRESSION), value(_PLANAR), value(_PALETTE)
    return Structure(fields=fields, bands=tuple(bands), compression=words(_COMPRESSION),
                     compression_code=int(code) if code is not None else None, photometric=words(_PHOTOMETRIC),
                     planar=int(planar) if planar is not None else None, predictor=words(_PREDICTOR),
                     blocks=_BLOCK_KINDS.get(int(value(_BLOCKS) or 0)),
                     block_size=(int(sizes[0]), int(sizes[1])) if n == 2 else None,
                     nodata=nodata, nodata_text=words(_NODATA), directories=directories,
                     cloud_optimised=None if cog is None else bool(cog),
                     layout_block=words(_CLOUD_OPTIMISED) or None, colour_type=words(_COLOUR_TYPE),
                     palette_entries=int(palette) if palette is not None else None)


def _media_type(path: str, cog: Optional[bool]) -> Optional[str]:
    lowered = path.lower().split("?")[0]
    if lowered.endswith((".tif", ".tiff")):
        return "image/tiff; application=geotiff" + ("; profile=cloud-optimized" if cog else "")
    if lowered.endswith((".jpg", ".jpeg")):
        return "image/jpeg"
    if lowered.endswith(".png"):
        return "image/png"
    return None


def _stac_nodata(v: float):
    """A nodata value as STAC writes it: a number, or "nan", "inf", "-inf", which JSON lacks."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v


def _pyproj():
    try:
        import pyproj
        return pyproj
    except ImportError:
        return None


# GeoKeys a CRS of the file's own is made of (the key ids), and PROJ's names for the projections GDAL writes.
_KEY = {"transform": 3075, "linear_units": 3076, "std1": 3078, "std2": 3079, "nat_lon": 3080, "nat_lat": 3081,
        "false_e": 3082, "false_n": 3083, "origin_lon": 3084, "origin_lat": 3085, "origin_e": 3086,
        "origin_n": 3087, "centre_lon": 3088, "centre_lat": 3089, "scale": 3092, "pole_lon": 3095,
        "semi_major": 2057, "semi_minor": 2058, "inv_flattening": 2059, "ellipsoid": 2056}
_UNITS = {9001: "m", 9002: "ft", 9003: "us-ft"}


def _own_crs_proj(g) -> Tuple[Optional[str], str]:
    """A PROJ string for a CRS the file defines by its keys, or None and why."""
    keys = {k.id: (k.values[0] if k.values else None) for k in g.keys if not k.unreadable and k.values}

    def key(name, default=None):
        return keys.get(_KEY[name], default)

    if key("ellipsoid") not in (None, 32767):
        ellps = {7019: "+ellps=GRS80", 7030: "+ellps=WGS84", 7008: "+ellps=clrk66", 7004: "+ellps=bessel",
                 7022: "+ellps=intl"}.get(int(key("ellipsoid")))
        if ellps is None:
            return None, "the file's ellipsoid %d is not among those made here" % key("ellipsoid")
    elif key("semi_major") is not None and key("inv_flattening") is not None:
        ellps = "+a=%r +rf=%r" % (key("semi_major"), key("inv_flattening"))
    elif key("semi_major") is not None and key("semi_minor") is not None:
        ellps = "+a=%r +b=%r" % (key("semi_major"), key("semi_minor"))
    elif isinstance(g.crs.get("geographic"), int):
        ellps = None
    else:
        return None, "the file gives no ellipsoid that is made here"
    base = ellps or ""
    if g.model_type == 2:
        return ("+proj=longlat %s +no_defs" % base).strip() if ellps else None, \
            "a geographic CRS of the file's own on a named datum"
    transform = key("transform")
    units = "+units=%s" % _UNITS.get(int(key("linear_units", 9001)), "m")
    if transform == 1:
        p = "+proj=tmerc +lat_0=%r +lon_0=%r +k=%r +x_0=%r +y_0=%r" % (
            key("nat_lat", 0.0), key("nat_lon", 0.0), key("scale", 1.0), key("false_e", 0.0), key("false_n", 0.0))
    elif transform == 8:
        p = "+proj=lcc +lat_1=%r +lat_2=%r +lat_0=%r +lon_0=%r +x_0=%r +y_0=%r" % (
            key("std1"), key("std2"), key("origin_lat", key("nat_lat", 0.0)), key("origin_lon", key("nat_lon", 0.0)),
            key("origin_e", key("false_e", 0.0)), key("origin_n", key("false_n", 0.0)))
    elif transform == 11:
        p = "+proj=aea +lat_1=%r +lat_2=%r +lat_0=%r +lon_0=%r +x_0=%r +y_0=%r" % (
            key("std1"), key("std2"), key("nat_lat", key("centre_lat", 0.0)), key("nat_lon", key("centre_lon", 0.0)),
            key("false_e", 0.0), key("false_n", 0.0))
    elif transform == 15:
        p = "+proj=stere +lat_0=%r +lat_ts=%r +lon_0=%r +k=%r +x_0=%r +y_0=%r" % (
            90.0 if key("nat_lat", 90.0) >= 0 else -90.0, key("nat_lat", 90.0), key("pole_lon", 0.0),
            key("scale", 1.0), key("false_e", 0.0), key("false_n", 0.0))
    else:
        return None, "the file's projection (ProjCoordTransGeoKey %s) is not among those made here" % transform
    if ellps is None:
        return None, "a projected CRS of the file's own on a named datum"
    return "%s %s %s +no_defs" % (p, base, units), ""


def _crs_of(image, fields, missing):
    """The image's CRS as pyproj's, or None with why in missing."""
    pyproj = _pyproj()
    g = image.georeferencing
    if fields.get("proj:code"):
        return pyproj.CRS.from_user_input(fields["proj:code"]) if pyproj else None
    if "proj:code" not in missing:
        return None
    if pyproj is None:
        missing["proj:wkt2"] = missing["proj:projjson"] = "the file defines its own CRS, and pyproj is not installed"
        return None
    vertical, horizontal = g.crs.get("vertical"), g.epsg
    try:
        if isinstance(vertical, int) and horizontal is not None:
            return pyproj.CRS.from_user_input("EPSG:%d+%d" % (horizontal, vertical))
        made, why = _own_crs_proj(g)
        if made is None:
            missing["proj:wkt2"] = missing["proj:projjson"] = why
            return None
        return pyproj.CRS.from_proj4(made)
    except pyproj.exceptions.CRSError as e:
        missing["proj:wkt2"] = missing["proj:projjson"] = "pyproj cannot make the file's CRS: %s" % e
        return None


def _outline(image):
    """The image's edges in its CRS: eight points along each side, corners included, in order."""
    t = image.georeferencing.transform
    w, h = image.width, image.height
    steps = [k / 8 for k in range(8)]
    ring = [(s * w, 0) for s in steps] + [(w, s * h) for s in steps] + \
        [(w - s * w, h) for s in steps] + [(0, h - s * h) for s in steps]
    return [(t[0] + c * t[1] + r * t[2], t[3] + c * t[4] + r * t[5]) for c, r in ring]


def _footprint(image, crs, fields, missing):
    """geometry and bbox in WGS84: through pyproj, or as they stand for an EPSG:4326 image."""
    if "proj:bbox" not in fields:
        missing["geometry"] = missing["bbox"] = missing.get("proj:bbox", "the image has no footprint")
        return None, None
    outline = _outline(image)
    if fields.get("proj:code") == "EPSG:4326" and crs is None:
        # Exact without pyproj: the coordinates are longitude and latitude, the order GeoJSON wants.
        points = outline
    elif crs is None:
        missing["geometry"] = missing["bbox"] = missing.get("proj:wkt2") or (
            "pyproj is not installed, and the image is not in EPSG:4326" if _pyproj() is None
            else "the image names no CRS")
        return None, None
    else:
        pyproj = _pyproj()
        to = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True)
        xs, ys = to.transform([x for x, _ in outline], [y for _, y in outline])
        points = list(zip(xs, ys))
        if not all(math.isfinite(v) for p in points for v in p):
            missing["geometry"] = missing["bbox"] = "the footprint does not reach WGS84 (a point has no longitude)"
            return None, None
    ring = [list(p) for p in points] + [list(points[0])]
    lons, lats = [p[0] for p in points], [p[1] for p in points]
    return {"type": "Polygon", "coordinates": [ring]}, [min(lons), min(lats), max(lons), max(lats)]


class CatalogueMixin:
    """The Image's catalogue faces: the structure's shortcuts and STAC."""

    @property
    def bands(self) -> Tuple[Band, ...]:
        """Each band, in order; () when the image was read without its structure or it cannot be read."""
        return self.structure.bands if self.structure else ()

    @property
    def data_type(self) -> Optional[str]:
        """numpy's name of the first band's data type ("uint16"), as rasterio's dtypes[0]; None without."""
        return self.bands[0].data_type if self.bands else None

    @property
    def nodata(self) -> Optional[float]:
        """GDAL's nodata value as a number (NaN and the infinities included), None without."""
        return self.structure.nodata if self.structure else None

    @property
    def block_size(self) -> Optional[Tuple[int, int]]:
        """A tile's or strip's (width, height) in pixels."""
        return self.structure.block_size if self.structure else None

    @property
    def compression(self) -> Optional[str]:
        """The compression's usual name ("deflate", "lzw", "none"), None where the file says none."""
        return self.structure.compression if self.structure else None

    @property
    def overviews(self) -> Tuple[Tuple[int, int], ...]:
        """Each overview's (width, height), masks and pages apart, in the file's order."""
        return tuple((d.width, d.height) for d in (self.structure.directories if self.structure else ())
                     if d.kind == "overview")

    @property
    def is_cog(self) -> Optional[bool]:
        """Whether the layout is cloud-optimised (directories and overviews
        before the data, in tiles); None where what was read cannot tell."""
        return self.structure.cloud_optimised if self.structure else None

    def stac_asset(self, href: Optional[str] = None, *, roles: Tuple[str, ...] = ("data",),
                   title: Optional[str] = None, projection: bool = True,
                   missing: Optional[Dict[str, str]] = None) -> Dict[str, object]:
        """The image as a STAC 1.1 asset: href (the path as read unless
        given), its media type, roles, the file's size where the image is a
        local file (file:size), its bands (data_type, nodata, raster:scale,
        raster:offset, unit, raster:bits_per_sample where not the type's own)
        and, with projection, the proj: fields. What cannot be given goes
        into missing (a dict) with why."""
        missing = {} if missing is None else missing
        asset: Dict[str, object] = {"href": href if href is not None else self.path}
        media = _media_type(self.path, self.is_cog)
        if media:
            asset["type"] = media
        if title:
            asset["title"] = title
        asset["roles"] = list(roles)
        if self.found and os.path.isfile(self.path):
            asset["file:size"] = os.path.getsize(self.path)
        else:
            missing["file:size"] = "the image is not a local file"
        if projection:
            fields, why = self.stac_projection()
            asset.update(fields)
            missing.update(why)
        bands = []
        for b in self.bands:
            band: Dict[str, object] = {}
            if b.description:
                band["description"] = b.description
            if b.data_type:
                band["data_type"] = b.data_type
            if b.nodata is not None:
                band["nodata"] = _stac_nodata(b.nodata)
            if b.unit:
                band["unit"] = b.unit
            if b.scale is not None:
                band["raster:scale"] = b.scale
            if b.offset is not None:
                band["raster:offset"] = b.offset
            if b.data_type and b.bits and b.bits not in (8, 16, 32, 64, 128):
                band["raster:bits_per_sample"] = b.bits
            bands.append(band)
        if bands:
            asset["bands"] = bands
        elif self.structure is None:
            missing["bands"] = "the image was read without its structure"
        else:
            missing["bands"] = self.structure.fields["bands"][1] or "the image gives no bands"
        return asset

    def stac_item(self, id: Optional[str] = None, datetime: Optional[str] = None, href: Optional[str] = None, *,
                  asset_key: str = "data", properties: Optional[Dict[str, object]] = None,
                  collection: Optional[str] = None, missing: Optional[Dict[str, str]] = None) -> Dict[str, object]:
        """A STAC 1.1 Item of the image, with the projection (v2), raster (v2)
        and file extensions: its one asset (stac_asset) under asset_key, the
        proj: fields in its properties, and geometry and bbox in WGS84
        (through pyproj where installed; exactly without it for an
        EPSG:4326 image; else left out, geometry null, with why).

        Defaults: id, the file's name without its extension; datetime (an
        RFC 3339 text, or a datetime.datetime), the file's modification time
        for a local file, else the time the Item is made; href, the path or
        address as read. proj:wkt2 and proj:projjson stand in for a
        proj:code a CRS of the file's own lacks, where pyproj can make it.
        properties are added to the Item's. What cannot be given goes into
        missing (a dict) with why."""
        missing = {} if missing is None else missing
        fields, why = self.stac_projection()
        missing.update(why)
        crs = _crs_of(self, fields, missing)
        if crs is not None and "proj:code" not in fields:
            fields["proj:code"] = None
            fields["proj:wkt2"] = crs.to_wkt()
            fields["proj:projjson"] = crs.to_json_dict()
            missing.pop("proj:code", None)
        geometry, bbox = _footprint(self, crs, fields, missing) if self.georeferencing else (None, None)
        if not self.georeferencing:
            missing["geometry"] = missing["bbox"] = "the image has no georeferencing"
        when = datetime if datetime is not None else self._default_datetime()
        if isinstance(when, _datetime.datetime):
            when = when.astimezone(_datetime.timezone.utc).isoformat().replace("+00:00", "Z")
        props: Dict[str, object] = {"datetime": when}
        props.update(fields)
        props.update(properties or {})
        name = os.path.basename(self.path.split("?")[0].rstrip("/")) or self.path
        asset = self.stac_asset(href, projection=False, missing=missing)
        # An extension is named where its fields are used, as its schema asks.
        used = [PROJECTION] + ([RASTER] if any(k.startswith("raster:") for b in asset.get("bands", ()) for k in b)
                               else []) + ([FILE] if "file:size" in asset else [])
        item: Dict[str, object] = {
            "type": "Feature", "stac_version": STAC_VERSION, "stac_extensions": used,
            "id": id if id is not None else os.path.splitext(name)[0], "geometry": geometry}
        if bbox is not None:
            item["bbox"] = bbox
        item["properties"] = props
        item["links"] = []
        item["assets"] = {asset_key: asset}
        if collection is not None:
            item["collection"] = collection
        return item

    def _default_datetime(self) -> str:
        stamp = os.path.getmtime(self.path) if self.found and os.path.isfile(self.path) else None
        moment = _datetime.datetime.fromtimestamp(stamp, _datetime.timezone.utc) if stamp is not None else \
            _datetime.datetime.now(_datetime.timezone.utc)
        return moment.isoformat().replace("+00:00", "Z")


def stac_catalogue(items: List[Dict[str, object]], folder: str, id: str = "marvolan",
                   description: str = "Images read by marvolan") -> str:
    """Writes a static STAC catalogue into folder: catalog.json, and each
    Item as <id>/<id>.json beside it, linked both ways with relative hrefs.
    Returns catalog.json's path."""
    import json
    os.makedirs(folder, exist_ok=True)
    links = [{"rel": "root", "href": "./catalog.json", "type": "application/json"}]
    for item in items:
        stem = str(item["id"])
        os.makedirs(os.path.join(folder, stem), exist_ok=True)
        written = dict(item)
        written["links"] = list(item.get("links", [])) + [
            {"rel": "root", "href": "../catalog.json", "type": "application/json"},
            {"rel": "parent", "href": "../catalog.json", "type": "application/json"}]
        with open(os.path.join(folder, stem, stem + ".json"), "w", encoding="utf-8") as f:
            json.dump(written, f, indent=1)
        links.append({"rel": "item", "href": "./%s/%s.json" % (stem, stem), "type": "application/geo+json"})
    catalogue = {"type": "Catalog", "stac_version": STAC_VERSION, "id": id, "description": description,
                 "links": links}
    path = os.path.join(folder, "catalog.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(catalogue, f, indent=1)
    return path
