// Writes an 8 x 8 PSD with ag-psd holding one kind of layered content beside an opaque
// background: node maketree.js OUT KIND, KIND one of group, mask, vector-mask, text, fill,
// adjustment, effects, poster (all of them, nested).
'use strict';
const fs = require('fs');
const { writePsdBuffer } = require('ag-psd');

const [out, kind] = process.argv.slice(2);
const W = 8, H = 8;

// width x height of straight RGBA: f(x, y) -> [r, g, b, a].
function pixels(width, height, f) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++)
      data.set(f(x, y), (y * width + x) * 4);
  return { width, height, data };
}
function grey(width, height, f) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const v = f(x, y);
      data.set([v, v, v, 255], (y * width + x) * 4);
    }
  return { width, height, data };
}
function layer(name, left, top, width, height, f, extra) {
  return Object.assign({ name, left, top, right: left + width, bottom: top + height,
                         imageData: pixels(width, height, f) }, extra || {});
}
const square = (x0, y0, x1, y1) => ({
  open: false, operation: 'combine', fillRule: 'non-zero',
  knots: [[x0, y0], [x1, y0], [x1, y1], [x0, y1]].map(([x, y]) => ({ linked: true, points: [x, y, x, y, x, y] })),
});

const background = layer('Background', 0, 0, W, H, (x, y) => [x * 30, y * 30, 100, 255]);
const parts = {
  group: () => [{
    name: 'Group', opened: true, opacity: 0.6, blendMode: 'normal',
    children: [
      layer('in group', 1, 1, 4, 4, (x, y) => [200, 50 + x * 20, 50, 255], { blendMode: 'multiply' }),
      { name: 'Passing', opened: false, blendMode: 'pass through',
        children: [layer('deep', 3, 3, 4, 4, (x, y) => [20, 200, 20 + y * 40, 200], { blendMode: 'screen' })] },
    ],
  }],
  mask: () => [
    layer('masked', 0, 0, 6, 6, () => [250, 240, 10, 255], {
      mask: { left: 1, top: 1, right: 5, bottom: 5, defaultColor: 0, userMaskDensity: 0.8,
              imageData: grey(4, 4, (x, y) => (x + y) * 40) } }),
    layer('mask off', 4, 4, 4, 4, () => [10, 10, 250, 255], {
      mask: { left: 4, top: 4, right: 6, bottom: 6, defaultColor: 255, disabled: true,
              imageData: grey(2, 2, () => 0) } }),
  ],
  'vector-mask': () => [
    layer('shape', 2, 2, 4, 4, () => [255, 0, 128, 255], {
      vectorFill: { type: 'color', color: { r: 255, g: 0, b: 128 } },
      vectorMask: { paths: [square(2, 2, 6, 6)] },
      mask: { left: 2, top: 2, right: 6, bottom: 6, defaultColor: 0, fromVectorData: true,
              imageData: grey(4, 4, (x, y) => (x === 0 ? 128 : 255)) } }),
  ],
  text: () => [
    layer('words', 1, 2, 6, 3, (x, y) => [0, 0, 0, (x + y) % 2 ? 255 : 0], {
      text: { text: 'Hi', transform: [1, 0, 0, 1, 1, 4],
              style: { font: { name: 'ArialMT' }, fontSize: 4, fillColor: { r: 0, g: 0, b: 0 } } } }),
  ],
  fill: () => [
    layer('colour fill', 0, 0, W, H, () => [0, 128, 255, 255], {
      opacity: 0.5, vectorFill: { type: 'color', color: { r: 0, g: 128, b: 255 } } }),
  ],
  adjustment: () => [
    { name: 'Levels 1', adjustment: { type: 'levels', rgb: { shadowInput: 10, highlightInput: 240, shadowOutput: 0,
                                                           highlightOutput: 255, midtoneInput: 1.2 } } },
  ],
  effects: () => [
    layer('shadowed', 2, 2, 3, 3, () => [255, 255, 255, 255], {
      effects: { dropShadow: [{ enabled: true, color: { r: 0, g: 0, b: 0 }, opacity: 0.75, angle: 120,
                                distance: { units: 'Pixels', value: 2 }, size: { units: 'Pixels', value: 1 },
                                blendMode: 'multiply' }] } }),
    layer('bevelled', 4, 4, 2, 2, () => [255, 200, 0, 255], {
      effects: { bevel: { enabled: true, size: { units: 'Pixels', value: 2 } } } }),
  ],
};
parts.poster = () => [
  ...parts.fill(),
  { name: 'Artwork', opened: true, blendMode: 'pass through',
    children: [...parts.mask(), { name: 'Inner', opened: true, opacity: 0.8, children: parts['vector-mask']() }] },
  ...parts.text(), ...parts.effects(), ...parts.adjustment(),
];

const psd = {
  width: W, height: H, children: [background, ...parts[kind]()],
  imageResources: {
    resolutionInfo: { horizontalResolution: 300, horizontalResolutionUnit: 'PPI', widthUnit: 'Centimeters',
                      verticalResolution: 300, verticalResolutionUnit: 'PPI', heightUnit: 'Centimeters' },
    gridAndGuidesInformation: { grid: { horizontal: 576, vertical: 576 },
                                guides: [{ location: 3, direction: 'horizontal' }, { location: 5, direction: 'vertical' }] },
    xmpMetadata: '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>',
  },
};
fs.writeFileSync(out, writePsdBuffer(psd, { invalidateTextLayers: false }));
