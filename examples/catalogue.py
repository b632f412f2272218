#!/usr/bin/env python3
"""Many images, many machines: reads a list of image paths across a Dask
cluster with the marvolan package and writes one table, a row per image
(Parquet when pyarrow is at hand, else JSON lines); or, with --stac, a
static STAC catalogue: catalog.json and an Item for each image, made from
its header alone.

    examples/catalogue.py LIST OUT [--scheduler ADDRESS] [--workers N]
    examples/catalogue.py LIST FOLDER --stac [--scheduler ADDRESS] [--workers N]

LIST names one image a line, or is a folder, whose images (.tif, .tiff,
.jpg, .jpeg, .png, in name order) are read. Without --scheduler a local cluster of N worker
processes (2 unless told) is started for the run and ended with it; with
--scheduler the work goes to that cluster, whose workers each need the
marvolan package installed (pip install ./python, or the wheel pip wheel
./python makes) and the images at the same paths (a shared file system).

The package keeps nothing between calls and releases nothing to share, so
each task simply reads its share of the paths; no scheduling of its own.
"""
import argparse
import json
import os
import sys
from typing import Dict, List

import marvolan


def rows_of(paths: List[str]) -> List[Dict[str, object]]:
    """One row per image: what a catalogue keeps of it."""
    rows = []
    for path in paths:
        image = marvolan.read(path)
        fields, _ = image.stac_projection()
        g = image.georeferencing
        rows.append({"path": path, "found": image.found, "read_error": image.read_error,
                     "width": image.width, "height": image.height,
                     "epsg": g.epsg if g else None,
                     "transform": list(g.transform) if g and g.transform else None,
                     "proj_bbox": fields.get("proj:bbox")})
    return rows


def items_of(paths: List[str]) -> List[Dict[str, object]]:
    """A STAC Item for each image that could be read (its id the file's
    name without its extension, its datetime the file's modification time);
    none for one that could not."""
    return [image.stac_item() for image in (marvolan.read(path) for path in paths) if image.ok]


def catalogue(paths: List[str], client, partitions: int = 0, each=rows_of) -> List[Dict[str, object]]:
    """each(paths) (rows_of, or items_of), the paths shared out over the
    client's workers in partitions (four per worker unless told); the
    results in the paths' order."""
    import dask.bag

    workers = max(1, len(client.scheduler_info()["workers"]))
    bag = dask.bag.from_sequence(paths, npartitions=max(1, min(len(paths), partitions or 4 * workers)))
    return bag.map_partitions(each).compute()


def listed(source: str) -> List[str]:
    """The images a list file names, one a line, or a folder holds."""
    if os.path.isdir(source):
        return [os.path.join(source, n) for n in sorted(os.listdir(source))
                if n.lower().endswith((".tif", ".tiff", ".jpg", ".jpeg", ".png"))]
    with open(source, "rb") as f:
        return [os.fsdecode(line.rstrip(b"\r\n")) for line in f if line.strip()]


def write(rows: List[Dict[str, object]], out: str) -> str:
    """The table into out: Parquet if pyarrow is installed, else JSON lines. Returns which."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        with open(out, "w", encoding="utf-8") as f:
            for row in rows:
                f.write(json.dumps(row) + "\n")
        return "JSON lines"
    pyarrow.parquet.write_table(pyarrow.Table.from_pylist(rows), out)
    return "Parquet"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("list")
    parser.add_argument("out")
    parser.add_argument("--scheduler", help="a running cluster's scheduler address")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (without --scheduler)")
    parser.add_argument("--stac", action="store_true", help="write a static STAC catalogue into the folder OUT")
    args = parser.parse_args()
    # Everything that can be found wrong here is, before a cluster is started.
    try:
        paths = listed(args.list)
        marvolan.version()
    except (OSError, marvolan.MarvolanError) as e:
        print("catalogue: %s" % e, file=sys.stderr)
        return 1
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.out))):
        print("catalogue: no folder for %s" % args.out, file=sys.stderr)
        return 1
    from dask.distributed import Client, LocalCluster

    try:
        each = items_of if args.stac else rows_of
        if args.scheduler:
            with Client(args.scheduler) as client:
                rows = catalogue(paths, client, each=each)
        else:
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
                    Client(cluster) as client:
                rows = catalogue(paths, client, each=each)
    except KeyboardInterrupt:
        print("catalogue: interrupted; nothing written", file=sys.stderr)
        return 130
    if args.stac:
        written = marvolan.stac_catalogue(rows, args.out)
        print("%d Items of %d images, catalogue %s" % (len(rows), len(paths), written))
        return 0
    kind = write(rows, args.out)
    print("%d images, %s in %s" % (len(rows), kind, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
