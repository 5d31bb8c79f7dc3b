// Tells whether the Node that runs this file satisfies every "engines.node" range of a
// package-lock.json: exit 0 when it does, else exit 1 after printing the first package whose
// range it misses. The ranges are read with npm's own semver module.
//
// Usage: node scripts/node-fits.cjs LOCK NPM_CLI
//   NPM_CLI  the file npm runs (npm-cli.js); its semver module is the one used
'use strict';
const fs = require('fs');
const path = require('path');

const [lockFile, npmCli] = process.argv.slice(2);

function loadSemver() {
    // npm carries semver in its own node_modules; Debian's npm finds it among the system's
    // modules, where a plain require finds it too.
    try {
        return require(require.resolve('semver', { paths: [path.dirname(npmCli)] }));
    } catch {
        return require('semver');
    }
}

const semver = loadSemver();
const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
for (const [where, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry?.engines?.node;
    if (typeof range !== 'string') continue;
    if (!semver.satisfies(process.version, range, { includePrerelease: true })) {
        console.log(`${where || 'the page'} needs node ${range}`);
        process.exit(1);
    }
}
