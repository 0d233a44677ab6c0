// Writes what Node's WHATWG URL class makes of every test input to expectations.tsv, beside this
// script: the listed inputs of inputs.txt, then generated combinations of scheme, user part, host,
// port, path, query and fragment. With --check it only compares: exit 1 when the file is stale, 77
// (skipped) when this Node is another version than the one that wrote the file, whose URL class may
// differ in details.
//
// Each line: the input, then "FAIL" or href, protocol, username, password, hostname, port,
// pathname, search and hash; tab-separated, each field escaped as in inputs.txt.
'use strict';
const fs = require('fs');
const path = require('path');

const here = __dirname;

function unescape(text) {
  return text.replace(/\\(x[0-9a-fA-F]{2}|u\{[0-9a-fA-F]{1,6}\}|[\\tnr])/g, (_, e) => {
    switch (e) {
      case '\\': return '\\';
      case 't': return '\t';
      case 'n': return '\n';
      case 'r': return '\r';
      default:
        if (e.startsWith('u')) return String.fromCodePoint(parseInt(e.slice(2, -1), 16));
        return String.fromCharCode(parseInt(e.slice(1), 16));
    }
  });
}

function escape(text) {
  return text.replace(/[\x00-\x1f\x7f\\]/g, (c) => {
    switch (c) {
      case '\\': return '\\\\';
      case '\t': return '\\t';
      case '\n': return '\\n';
      case '\r': return '\\r';
      default: return '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0');
    }
  });
}

function listedInputs() {
  return fs.readFileSync(path.join(here, 'inputs.txt'), 'utf8')
    .split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map(unescape);
}

function generatedInputs() {
  const schemes = ['http', 'HTTPS', 'ws', 'ftp', 'file', 'redis', 'redis+unix', 'sc'];
  const users = ['', 'u@', 'u:p@', ':p@ss@', 'a@b:c@d@', '%41%zz:%3A@', 'u s:"{}"@', ':@'];
  const hosts = ['Example.COM', '127.0.0.1', '0x7f.1', '999.1.1.1', '1.2.3.4.', '[::1]', '[1:0:0:2::]',
    '[::ffff:10.0.0.1]', 'h%41st', '', 'a..b', 'h st', 'h%zz', 'localhost'];
  const ports = ['', ':', ':80', ':6379', ':65536', ':0', ':x'];
  const paths = ['', '/', '/0', '/a/./b/../c', '/%2e%2E/x', '/a b', '\\x\\y', '//p', '/C|/d', '/ñ'];
  const tails = ['', '?q=1 2\'', '#f g`', '?a#b', '?', '#'];
  const out = [];
  for (const s of schemes) for (const h of hosts) for (const p of ports) out.push(`${s}://${h}${p}/0`);
  for (const s of schemes) for (const u of users) out.push(`${s}://${u}h/0`);
  for (const s of schemes) for (const p of paths) for (const t of tails) out.push(`${s}://h${p}${t}`);
  for (const s of schemes) for (const p of paths) out.push(`${s}:${p}`);
  return out;
}

function expectation(input) {
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    return 'FAIL';
  }
  return [url.href, url.protocol, url.username, url.password, url.hostname, url.port, url.pathname,
    url.search, url.hash].map(escape).join('\t');
}

const seen = new Set();
const lines = [];
for (const input of [...listedInputs(), ...generatedInputs()]) {
  if (seen.has(input)) continue;
  seen.add(input);
  lines.push(escape(input) + '\t' + expectation(input));
}
const text = `# node ${process.version}: ${lines.length} inputs\n` + lines.join('\n') + '\n';
const file = path.join(here, 'expectations.tsv');

if (process.argv.includes('--check')) {
  const committed = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  if (!committed.startsWith(`# node ${process.version}:`)) {
    console.log(`${file} was written by another Node than ${process.version}; not compared`);
    process.exit(77);
  }
  const body = (t) => t.slice(t.indexOf('\n') + 1);  // the Node version line may differ
  if (body(committed) !== body(text)) {
    console.error(`${file} is not what this Node makes of the inputs; run scripts/url-expectations.sh`);
    process.exit(1);
  }
} else {
  fs.writeFileSync(file, text);
  console.log(`${file}: ${lines.length} inputs`);
}
