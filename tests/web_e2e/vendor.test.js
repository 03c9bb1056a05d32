// The build's copy of the theme's front-end libraries (cmake/ThemeVendor.cmake):
// refused, naming scripts/setup, when node_modules is not what the lock pins;
// otherwise the dist files and the icon sprite land in the theme.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { SOURCE } = require('./harness');

const THEME = path.join(SOURCE, 'data', 'interfaces', 'default');
const CMAKE = process.env.CMAKE_COMMAND || 'cmake';

// A theme folder with the real lock and links to the installed packages,
// changed by `mutate`.
function bed(mutate) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-vendor-'));
  fs.copyFileSync(path.join(THEME, 'package-lock.json'), path.join(dir, 'package-lock.json'));
  const from = path.join(THEME, 'node_modules');
  const to = path.join(dir, 'node_modules');
  for (const entry of fs.readdirSync(from)) {
    if (entry.startsWith('.')) continue;
    if (entry.startsWith('@')) {
      fs.mkdirSync(path.join(to, entry), { recursive: true });
      for (const scoped of fs.readdirSync(path.join(from, entry))) fs.symlinkSync(path.join(from, entry, scoped), path.join(to, entry, scoped));
    } else {
      fs.mkdirSync(to, { recursive: true });
      fs.symlinkSync(path.join(from, entry), path.join(to, entry));
    }
  }
  if (mutate) mutate(dir);
  return dir;
}

function run(dir) {
  return spawnSync(CMAKE, ['-DTHEME=' + dir, '-DNODE_MODULES=' + path.join(dir, 'node_modules'), '-P',
    path.join(SOURCE, 'cmake', 'ThemeVendor.cmake')], { encoding: 'utf8' });
}

// The package becomes a folder of its own holding only a manifest of `version`.
const setVersion = (dir, name, version) => {
  const folder = path.join(dir, 'node_modules', name);
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  fs.unlinkSync(folder);
  fs.mkdirSync(folder);
  manifest.version = version;
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify(manifest));
};

test('node_modules that differ from the lock fail the build, naming scripts/setup', () => {
  const cases = [
    ['an older bootstrap', (dir) => setVersion(dir, 'bootstrap', '5.3.7'), /bootstrap is 5\.3\.7 .* pins 5\.3\.8/],
    ['a newer dayjs', (dir) => setVersion(dir, 'dayjs', '1.11.24'), /dayjs is 1\.11\.24/],
    ['a missing package', (dir) => fs.unlinkSync(path.join(dir, 'node_modules', 'chart.js')), /chart\.js 4\.6\.1 is not installed/],
    ['no node_modules at all', (dir) => fs.rmSync(path.join(dir, 'node_modules'), { recursive: true }), /is not installed/],
  ];
  for (const [what, mutate, why] of cases) {
    const dir = bed(mutate);
    const result = run(dir);
    assert.notEqual(result.status, 0, what);
    // cmake wraps its messages.
    const said = result.stderr.replace(/\s+/g, ' ');
    assert.match(said, why, what);
    assert.match(said, /run scripts\/setup/, what);
    assert.equal(fs.existsSync(path.join(dir, 'js', 'vendor')), false, what + ': nothing copied');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the locked packages give the dist files and the icon sprite', () => {
  const dir = bed();
  const result = run(dir);
  assert.equal(result.status, 0, result.stderr);
  for (const file of ['css/vendor/bootstrap.min.css', 'js/vendor/bootstrap.bundle.min.js', 'js/vendor/dayjs.min.js',
    'js/vendor/dayjs-advanced-format.js', 'js/vendor/chart.umd.min.js', 'js/vendor/dataTables.min.js',
    'js/vendor/dataTables.bootstrap5.min.js', 'css/vendor/dataTables.bootstrap5.min.css', 'js/vendor/dataTables.responsive.min.js',
    'js/vendor/responsive.bootstrap5.min.js', 'css/vendor/responsive.bootstrap5.min.css'])
    assert.ok(fs.statSync(path.join(dir, file)).size > 500, file);
  assert.doesNotMatch(fs.readFileSync(path.join(dir, 'css/vendor/bootstrap.min.css'), 'utf8'), /sourceMappingURL/);
  // The scripts that run as their page loads carry Chromium's compile hint,
  // which counts only as the file's first line.
  for (const file of ['js/vendor/dataTables.min.js', 'js/vendor/dataTables.bootstrap5.min.js', 'js/vendor/dayjs.min.js'])
    assert.ok(fs.readFileSync(path.join(dir, file), 'utf8').startsWith('//# allFunctionsCalledOnLoad\n'), file);
  assert.doesNotMatch(fs.readFileSync(path.join(dir, 'js/vendor/chart.umd.min.js'), 'utf8'), /allFunctionsCalledOnLoad/);
  const sprite = fs.readFileSync(path.join(dir, 'css/vendor/icons.svg'), 'utf8');
  // Every icon a template uses is in the sprite.
  for (const file of fs.readdirSync(THEME).filter((f) => f.endsWith('.html')))
    for (const m of fs.readFileSync(path.join(THEME, file), 'utf8').matchAll(/icons\.svg\{\{cache_param\}\}#([\w-]+)/g))
      assert.match(sprite, new RegExp('<symbol id="' + m[1] + '" viewBox="0 0 16 16"'), m[1]);
  // And every icon a script draws (K.icon).
  const drawn = [];
  for (const file of fs.readdirSync(path.join(THEME, 'js')).filter((f) => f.endsWith('.js')))
    for (const m of fs.readFileSync(path.join(THEME, 'js', file), 'utf8').matchAll(/K\.icon\('([\w-]+)'/g)) drawn.push(m[1]);
  assert.ok(drawn.includes('info-circle'), JSON.stringify(drawn));
  for (const name of drawn) assert.match(sprite, new RegExp('<symbol id="' + name + '" viewBox="0 0 16 16"'), name);
  fs.rmSync(dir, { recursive: true, force: true });
});

// A self-update builds a downloaded source tree, which has no node_modules:
// its configure step names the installed program's (versioncheck's build
// recipe), and the theme's copy then comes from there, or the build fails.
test('a source tree without node_modules builds its theme from the installed ones, or not at all', () => {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-tree-'));
  const skip = new Set(['.git', 'build', 'node_modules', 'vendor']);
  fs.cpSync(SOURCE, tree, { recursive: true, filter: (from) => !skip.has(path.basename(from)) });
  const build = (modules) => {
    const out = path.join(tree, 'out');
    fs.rmSync(out, { recursive: true, force: true });
    const configure = spawnSync(CMAKE, ['-S', tree, '-B', out, '-G', 'Ninja', '-DKESTRUNE_TESTS=OFF', '-DKESTRUNE_BENCH=OFF',
      '-DKESTRUNE_THEME_NODE_MODULES=' + modules], { encoding: 'utf8' });
    assert.equal(configure.status, 0, configure.stderr);
    return spawnSync(CMAKE, ['--build', out, '--target', 'theme_vendor'], { encoding: 'utf8' });
  };
  try {
    const theme = path.join(tree, 'data', 'interfaces', 'default');
    const stale = bed((dir) => setVersion(dir, 'chart.js', '4.6.0'));
    const refused = build(path.join(stale, 'node_modules'));
    assert.notEqual(refused.status, 0);
    assert.match(refused.stdout.replace(/\s+/g, ' '), /chart\.js is 4\.6\.0/);
    assert.equal(fs.existsSync(path.join(theme, 'js', 'vendor')), false, 'nothing copied');
    fs.rmSync(stale, { recursive: true, force: true });

    const built = build(path.join(THEME, 'node_modules'));
    assert.equal(built.status, 0, built.stdout + built.stderr);
    assert.ok(fs.statSync(path.join(theme, 'js', 'vendor', 'chart.umd.min.js')).size > 500);
    assert.ok(fs.statSync(path.join(theme, 'css', 'vendor', 'icons.svg')).size > 500);
  } finally {
    fs.rmSync(tree, { recursive: true, force: true });
  }
});
