// The Shell extension's logic as both loaders get it: the legacy build through the import
// system of GNOME 43/44, the module build as an ES module (GNOME 45+). The same cases run
// against each. Run: gjs -m extension_logic.js LEGACY_DIR MODULES_DIR
import GLib from 'gi://GLib';
import System from 'system';

const [legacyDir, modulesDir] = System.programArgs;
imports.searchPath.unshift(legacyDir);
const builds = {
    legacy: imports.lumaret,
    modules: await import(`file://${modulesDir}/lumaret.js`),
};

let failures = 0;
function expect(build, what, actual, expected) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) {
        failures++;
        print(`FAIL ${build}: ${what}: got ${a}, expected ${e}`);
    }
}

const crops = [
    // Chromium: a 700x500 buffer around a 680x477 frame (its shadow), at scale 1 and 2.
    ['shadow', {x: 299, y: 128, width: 680, height: 477}, {x: 289, y: 118, width: 700, height: 500}, 700,
        {x: 10, y: 10, width: 680, height: 477}],
    ['shadow at scale 2', {x: 299, y: 128, width: 680, height: 477}, {x: 289, y: 118, width: 700, height: 500}, 1400,
        {x: 20, y: 20, width: 1360, height: 954}],
    // Firefox: frame and buffer alike.
    ['no shadow', {x: 0, y: 32, width: 1280, height: 768}, {x: 0, y: 32, width: 1280, height: 768}, 1280,
        {x: 0, y: 0, width: 1280, height: 768}],
    // A frame that pokes out of its buffer is cut to the buffer.
    ['frame past the buffer', {x: 5, y: 5, width: 100, height: 100}, {x: 0, y: 0, width: 50, height: 60}, 50,
        {x: 5, y: 5, width: 45, height: 55}],
];
const coverCases = [
    ['overlap', {x: 0, y: 0, width: 10, height: 10}, {x: 5, y: 5, width: 10, height: 10}, true],
    ['edge to edge', {x: 0, y: 0, width: 10, height: 10}, {x: 10, y: 0, width: 10, height: 10}, false],
    ['inside', {x: 2, y: 2, width: 2, height: 2}, {x: 0, y: 0, width: 10, height: 10}, true],
    ['apart', {x: 0, y: 0, width: 10, height: 10}, {x: 0, y: 20, width: 10, height: 10}, false],
];
const allowed = ['/usr/lib/lumaret/Contents/MacOS/Lumaret'];
const callers = [
    ['Lumaret itself', '/usr/lib/lumaret/Contents/MacOS/Lumaret', true],
    ['another program', '/usr/bin/gdbus', false],
    ['an interpreter', '/usr/bin/python3.11', false],
    ['a replaced executable', '/usr/lib/lumaret/Contents/MacOS/Lumaret (deleted)', false],
    ['a path that only starts alike', '/usr/lib/lumaret/Contents/MacOS/Lumaret2', false],
    ['no executable read', '', false],
];

for (const [name, L] of Object.entries(builds)) {
    for (const [what, frame, buffer, textureWidth, crop] of crops)
        expect(name, `crop, ${what}`, L.cropOf(frame, buffer, textureWidth), crop);
    for (const [what, above, below, covered] of coverCases)
        expect(name, `covers, ${what}`, L.covers(above, below), covered);
    for (const [what, exe, ok] of callers)
        expect(name, `caller, ${what}`, L.executableAllowed(exe, allowed), ok);
    expect(name, 'bus name', L.SHELL_BUS_NAME, 'app.lumaret.Lumaret.Shell');
    expect(name, 'entry point', typeof L.createLumaret, 'function');
}

// Each folder's loader is of its own kind, and each metadata names its shell generation.
const read = path => new TextDecoder().decode(GLib.file_get_contents(path)[1]);
expect('legacy', 'loader uses no module syntax', /^\s*(import|export)\s/m.test(read(`${legacyDir}/extension.js`)), false);
expect('modules', 'loader is a module', /^export default class/m.test(read(`${modulesDir}/extension.js`)), true);
expect('legacy', 'shell versions', JSON.parse(read(`${legacyDir}/metadata.json`))['shell-version'], ['43', '44']);
expect('modules', 'first shell version', JSON.parse(read(`${modulesDir}/metadata.json`))['shell-version'][0], '45');

print(failures ? `${failures} check(s) failed` : 'all checks passed');
System.exit(failures ? 1 : 0);
