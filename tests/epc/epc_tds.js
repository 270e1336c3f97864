// Reads EPCs in hex, one a line, on standard input, and writes for each the
// pure identity URI that the epc-tds package gives, or "error: " and its
// message. The package is looked for under the folder given as argument.
'use strict';
const path = require('path');
const fs = require('fs');
const tds = require(path.join(process.argv[2], 'node_modules', 'epc-tds'));
const out = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l !== '').map((hex) => {
  try {
    return tds.valueOf(hex).toIdURI();
  } catch (e) {
    return 'error: ' + (e && e.message ? e.message : String(e));
  }
});
process.stdout.write(out.map((l) => l + '\n').join(''));
