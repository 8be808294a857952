// Writes a PSD or PSB with ag-psd from a description the test makes: node writepsd.js DOCUMENT.json
// DOCUMENT: { out, psb, width, height, layers: [{ name, left, top, width, height, opacity (0-255),
// hidden, rgba: a file of width * height straight RGBA pixels }] }, layers bottom first.
'use strict';
const fs = require('fs');
const { writePsdBuffer } = require('ag-psd');

const doc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const children = doc.layers.map((l) => ({
  name: l.name, left: l.left, top: l.top, opacity: l.opacity / 255, hidden: !!l.hidden,
  imageData: { width: l.width, height: l.height, data: new Uint8ClampedArray(fs.readFileSync(l.rgba)) },
}));
const psd = { width: doc.width, height: doc.height, children };
fs.writeFileSync(doc.out, writePsdBuffer(psd, { psb: !!doc.psb }));
