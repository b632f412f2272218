// The npm registry's readers of remote GeoTIFF headers, for bench/latency:
// geotiff (geotiff.js) and @cogeotiff/core (over @chunkd/source-http), each
// on node's own fetch, N images in flight in one process.
//
// Usage: node latency-node.mjs TOOL N LIST OUT [WARM] [SECONDS]
//   TOOL: geotiff or cogeotiff. LIST: one URL a line; WARM: a few more, read
//   first and not counted. OUT: one line a URL, as bench/curl-reads.c writes
//   them. Prints "images N done D seconds S cpu C" (C: user and system time
//   of the process over the timed reads).
//
// It runs from the folder the packages are installed in (bench/latency
// copies it there), so that their names resolve.
import { readFileSync, writeFileSync } from 'node:fs';

const [tool, inFlight, list, out, warm, seconds] = process.argv.slice(2);
const limit = Number(seconds || 600) * 1000;

// A PixelIsPoint tie point names the centre of the first pixel: moved back
// by half a pixel, as GDAL gives the transform, in GDAL's order of operations.
function transform(origin, resolution, point) {
  const t = [origin[0], resolution[0], 0, origin[1], 0, resolution[1]];
  if (point) {
    t[0] -= t[1] * 0.5 + t[2] * 0.5;
    t[3] -= t[4] * 0.5 + t[5] * 0.5;
  }
  return t;
}

async function readers() {
  if (tool === 'geotiff') {
    const { fromUrl } = await import('geotiff');
    return async (url) => {
      const tiff = await fromUrl(url);
      const image = await tiff.getImage();
      const keys = image.getGeoKeys() || {};
      return [image.getWidth(), image.getHeight(),
        transform(image.getOrigin(), image.getResolution(), keys.GTRasterTypeGeoKey === 2),
        keys.ProjectedCSTypeGeoKey ?? keys.GeographicTypeGeoKey ?? null];
    };
  }
  const { Tiff, TiffTagGeo } = await import('@cogeotiff/core');
  const { SourceHttp } = await import('@chunkd/source-http');
  return async (url) => {
    const tiff = await Tiff.create(new SourceHttp(url));
    const image = tiff.images[0];
    await image.loadGeoTiffTags();
    const point = image.valueGeo(TiffTagGeo.GTRasterTypeGeoKey) === 2;
    return [image.size.width, image.size.height, transform(image.origin, image.resolution, point), image.epsg];
  };
}

function line(value) {
  if (typeof value === 'string') return 'failed ' + value.replace(/\s+/g, ' ');
  const [width, height, t, epsg] = value;
  // JavaScript's shortest round-trip text of a double, as Python's repr.
  return [width, height, ...t.map((x) => String(x)), epsg ?? '-'].join(' ');
}

async function each(read, urls, n, deadline) {
  const values = new Array(urls.length).fill('deadline');
  let next = 0;
  async function worker() {
    while (next < urls.length && Date.now() < deadline) {
      const i = next++;
      try {
        values[i] = await read(urls[i]);
      } catch (e) {
        values[i] = String(e && e.message || e);
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(n, urls.length) }, worker));
  return values;
}

const lines = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l);
const read = await readers();
const n = Number(inFlight);
if (warm) await each(read, lines(warm), n, Date.now() + limit);
const urls = lines(list);
const started = performance.now();
const cpu = process.cpuUsage();
const values = await each(read, urls, n, Date.now() + limit);
const used = process.cpuUsage(cpu);
const took = (performance.now() - started) / 1000;
writeFileSync(out, values.map(line).join('\n') + '\n');
const done = values.filter((v) => typeof v !== 'string').length;
console.log(`images ${urls.length} done ${done} seconds ${took.toFixed(6)} cpu ${((used.user + used.system) / 1e6).toFixed(6)}`);
