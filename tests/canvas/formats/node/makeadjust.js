// Writes a 16 x 16 PSD with ag-psd: an opaque background of 256 different colours under one
// adjustment or fill layer: node makeadjust.js OUT JSON, JSON the layer's ag-psd fields
// besides its name ({"adjustment": {...}, "opacity": 0.5, ...}). A "mask": "left" field
// gives the layer a mask showing its effect on the left half only; "pixels": "square" makes it
// a pixel layer, an 8 x 8 square at (4, 4); "clipTo": "square" puts that square beneath the
// layer, clipped to it. "colours": [[r, g, b], ...] gives the background's first pixels, row by
// row, over black.
'use strict';
const fs = require('fs');
const { writePsdBuffer } = require('ag-psd');

const [out, json] = process.argv.slice(2);
const W = 16, H = 16;

function image(width, height, f) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++)
      data.set(f(x, y), (y * width + x) * 4);
  return { width, height, data };
}

const fields = JSON.parse(json);
const colours = fields.colours;
delete fields.colours;
const background = { name: 'Background', left: 0, top: 0, right: W, bottom: H,
                     imageData: image(W, H, colours
                       ? (x, y) => [...(colours[y * W + x] || [0, 0, 0]), 255]
                       : (x, y) => [x * 17, y * 17, ((x * 5 + y * 3) % 16) * 17, 255]) };
const square = () => ({ left: 4, top: 4, right: 12, bottom: 12, imageData: image(8, 8, () => [200, 60, 30, 255]) });
const layer = Object.assign({ name: 'Adjusted', left: 0, top: 0, right: 0, bottom: 0 }, fields);
if (fields.mask === 'left')
  layer.mask = { left: 0, top: 0, right: W, bottom: H, defaultColor: 0,
                 imageData: image(W, H, (x) => { const v = x < W / 2 ? 255 : 0; return [v, v, v, 255]; }) };
if (fields.pixels === 'square') // an opaque square of its own, for effects to draw on
  Object.assign(layer, square());
if (fields.vectorFill) // stored pixels as an editor would draw a solid colour; grey for others
  Object.assign(layer, { right: W, bottom: H, imageData: image(W, H, () => {
    const c = fields.vectorFill.color || { r: 128, g: 128, b: 128 };
    return [c.r, c.g, c.b, 255];
  }) });
const children = [background, layer];
if (fields.clipTo === 'square') {
  delete layer.clipTo;
  layer.clipping = true;
  children.splice(1, 0, Object.assign({ name: 'Base' }, square()));
}
fs.writeFileSync(out, writePsdBuffer({ width: W, height: H, children }));
