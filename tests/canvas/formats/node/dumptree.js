// Prints what ag-psd reads of a PSD as one JSON document: the image resources, the layer
// tree (every property, pixel data as a digest) and the merged image's pixels.
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const { readPsd, initializeCanvas } = require('ag-psd');

initializeCanvas(() => ({
  getContext: () => ({
    createImageData: (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
  }),
}));

const psd = readPsd(fs.readFileSync(process.argv[2]), { useImageData: true });
const digest = (d) => ({ width: d.width, height: d.height,
                         sha1: crypto.createHash('sha1').update(Buffer.from(d.data.buffer)).digest('hex') });
function clean(value) {
  if (Array.isArray(value))
    return value.map(clean);
  if (value && typeof value === 'object') {
    if (value.data && value.width !== undefined)
      return digest(value);
    const out = {};
    for (const key of Object.keys(value).sort())
      out[key] = clean(value[key]);
    return out;
  }
  return value;
}
const resources = Object.assign({}, psd.imageResources);
delete resources.thumbnail;
delete resources.thumbnailRaw;
console.log(JSON.stringify({
  width: psd.width, height: psd.height, resources: clean(resources),
  layers: clean(psd.children || []),
  merged: psd.imageData ? Array.from(psd.imageData.data) : [],
}));
