// Prints what ag-psd reads from a PSD: the canvas, then one line of JSON per layer
// (bottom first) with its geometry, properties and the sum of its pixel values.
'use strict';
const fs = require('fs');
const { readPsd, initializeCanvas } = require('ag-psd');

// Only pixel arrays are needed, no drawing: a canvas that can hand out image data.
initializeCanvas(() => ({
  getContext: () => ({
    createImageData: (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
  }),
}));

const psd = readPsd(fs.readFileSync(process.argv[2]), { useImageData: true });
const sum = (data) => (data ? data.data.reduce((a, b) => a + b, 0) : 0);
console.log(JSON.stringify({ width: psd.width, height: psd.height, layers: (psd.children || []).length }));
for (const layer of psd.children || []) {
  console.log(JSON.stringify({
    name: layer.name, left: layer.left, top: layer.top, right: layer.right, bottom: layer.bottom,
    opacity: Math.round(layer.opacity * 255), hidden: !!layer.hidden, blendMode: layer.blendMode,
    clipping: !!layer.clipping, sum: sum(layer.imageData),
  }));
}
