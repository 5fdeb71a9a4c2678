// Validates NDJSON rows against a JSON Schema (draft 2020-12) in strict mode.
//   node validate-rows.js SCHEMA.json ROWS.ndjson
// Prints "N rows valid" and exits 0, or names each invalid row and exits 1.
'use strict';
const fs = require('fs');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');

const [schemaFile, rowsFile] = process.argv.slice(2);
if (!schemaFile || !rowsFile) {
  console.error('usage: node validate-rows.js SCHEMA.json ROWS.ndjson');
  process.exit(2);
}
const ajv = new Ajv2020({strict: true, allErrors: true});
addFormats(ajv);
const validate = ajv.compile(JSON.parse(fs.readFileSync(schemaFile, 'utf8')));

let rows = 0;
let bad = 0;
const lines = fs.readFileSync(rowsFile, 'utf8').split('\n');
lines.forEach((line, i) => {
  if (line === '') return;
  rows += 1;
  let row;
  try {
    row = JSON.parse(line);
  } catch (e) {
    bad += 1;
    console.error(`line ${i + 1}: not JSON: ${e.message}`);
    return;
  }
  if (!validate(row)) {
    bad += 1;
    console.error(`line ${i + 1}: ${ajv.errorsText(validate.errors)}`);
  }
});
if (bad > 0) process.exit(1);
console.log(`${rows} rows valid`);
