// Writes a PSD or PSB with ag-psd from a description the test makes: node writepsd.js SPEC.json
// SPEC: { out, psb, width, height, layers: [{ name, left, top, width, height, opacity (0-255),
// hidden, rgba: a file of width * height straight RGBA pixels }] }, layers bottom first.
'use strict';
const fs = require('fs');
const { writePsdBuffer } = require('ag-psd');

const spec = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const children = spec.layers.map((l) => ({
  name: l.name, left: l.left, top: l.top, opacity: l.opacity / 255, hidden: !!l.hidden,
  imageData: { width: l.width, height: l.height, data: new Uint8ClampedArray(fs.readFileSync(l.rgba)) },
}));
const psd = { width: spec.width, height: spec.height, children };
fs.writeFileSync(spec.out, writePsdBuffer(psd, { psb: !!spec.psb }));
