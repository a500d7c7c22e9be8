// Writes desktop/tests/fixtures/url_vectors.json: what a browser's URL parser
// (Node's WHATWG URL) answers for the kinds of URLs Quillory reads. Run once
// with `node tools/testing/make_url_vectors.mjs` and commit the output; the
// C++ URL tests check the parser against it.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// It takes no arguments: --help says what it does, anything else is refused.
const given = process.argv.slice(2);
if (given.includes('--help') || given.includes('-h')) {
  console.log('usage: node tools/testing/make_url_vectors.mjs\n\n' +
    "Writes desktop/tests/fixtures/url_vectors.json: what Node's WHATWG URL parser answers for the\n" +
    'kinds of URLs Quillory reads, for the C++ URL tests.');
  process.exit(0);
}
if (given.length > 0) {
  console.error(`make_url_vectors.mjs: unknown option ${given[0]} (see make_url_vectors.mjs --help)`);
  process.exit(2);
}

const urls = [
  // Base addresses from the environment.
  'https://api.example.com',
  '  https://api.example.com//  ',
  'https://API.Example.COM:443/v1/',
  'https://api.example.com:8443/v1',
  'https://api.example.com:0443',
  'https://api.example.com:65536',
  'https://api.example.com:12a',
  'https://api.example.com:',
  'https://user:pa ss@api.example.com/x',
  'https://@api.example.com/',
  'https://user@/x',
  'https:///x',
  'https:',
  'https://',
  '',
  'api.example.com',
  '/relative/path?x=1',
  '1http://x',
  'ht*tp://x',
  // Paths, queries and fragments.
  'http://example.com/a/./b/../c/%2e%2E/d/.',
  'http://example.com/a/b/..',
  'http://example.com\\a\\b?x=\\',
  'http://example.com/sp ace/"q"/<>/`{}/^|/%zz?a b=\'c\'&d="e"#frag ment`',
  'http://example.com/é?é#é',
  'http://example.com/?',
  'http://example.com/#',
  'http://example.com?x#y?z',
  'http://example.com/a\t\nb\r/c',
  'HTTP://EXAMPLE.COM/Path/UPPER',
  'http://example.com:80/',
  'ws://example.com:80/socket',
  'wss://example.com:443/',
  'ftp://files.example.com:21/pub',
  // Hosts.
  'http://127.0.0.1:8080/callback?code=abc&state=xyz',
  'http://0x7f.1/',
  'http://0177.0.0.1/',
  'http://2130706433/',
  'http://127.1/',
  'http://1.2.3.4.5/',
  'http://256.0.0.1/',
  'http://example.123/',
  'http://foo.0x/',
  'http://[::1]:3000/',
  'http://[0:0:0:0:0:0:0:1]/',
  'http://[2001:DB8:0:0:1:0:0:1]/',
  'http://[::ffff:192.168.0.1]/',
  'http://[1::2::3]/',
  'http://[::1/',
  'http://exa mple.com/',
  'http://exa%41mple.com/',
  'http://exa%zzmple.com/',
  'http://ex<ample.com/',
  'http://localhost./',
  // The program's own schemes and other non-special URLs.
  'quillory://auth/callback?code=a%20b&state=s+t#done',
  'quillory:record?mode=toggle',
  'quillory:/path/./x/..',
  'Quillory://Host.Example/Path',
  'quillory://user:pw@host:99/p',
  'quillory://[::1]/x',
  'quillory://h%41st/x',
  'quillory:///only/path',
  'quillory://',
  'mailto:support@example.com?subject=Hi there',
  'quillory-page://localhost/index.html',
  'app://localhost/settings?tab=general#top',
  'app://localhost:8080/',
  'app://user@localhost/',
  'about:blank',
  'data:text/plain,hello world',
  'javascript:alert(1)',
  'file:///home/user/file.txt',
  'file://localhost/etc/hosts',
  'file:/tmp/x',
];

const forms = [
  'code=abc&state=xyz',
  'a=1&a=2&b=',
  'a+b=c+d&e%20f=g%2Bh',
  '&&x=1&&',
  'noequals&k=v=w',
  'pct=%zz%4',
  'utf=%C3%A9%E2%82%AC',
  '',
];

const vectors = {
  urls: urls.map((input) => {
    let u;
    try {
      u = new URL(input);
    } catch {
      return { input, failure: true };
    }
    return {
      input,
      href: u.href,
      protocol: u.protocol,
      username: u.username,
      password: u.password,
      hostname: u.hostname,
      port: u.port,
      pathname: u.pathname,
      search: u.search,
      hash: u.hash,
      origin: u.origin,
    };
  }),
  forms: forms.map((input) => ({ input, pairs: [...new URLSearchParams(input)] })),
};

const out = fileURLToPath(new URL('../../desktop/tests/fixtures/url_vectors.json', import.meta.url));
writeFileSync(out, JSON.stringify(vectors, null, 2) + '\n');
console.log(`wrote ${vectors.urls.length} URL and ${vectors.forms.length} form vectors to ${out}`);
