// The script that installs `require` and `console` on each fresh global.
#include "service/flow/script_prelude.h"

namespace service::flow::scripting {

// JSON.parse and the other built-ins held in variables are fetched once, so later reassignment by
// a script does not affect them. `require` calls readModule before looking in the cache, because
// the key is the resolved path: "./a" and "./a.js" share one module. The entry is stored before
// the body runs, so modules that require each other get the partly filled exports instead of
// recursing forever. Each module's own `require` resolves from that module's folder. In `format`,
// leftover arguments are appended: format('%s-%d', 'a', '5', 'x') gives "a-5 x".
const std::string_view kScriptPrelude = R"JS(
// Installs `require` and `console` on a fresh global. Called with two natives:
// write(stream, line) and readModule(name, fromDir) -> [path, text, isJson, dir].
(function (write, readModule) {
  'use strict';
  var G = globalThis, F = Function, parseJSON = JSON.parse, stringify = JSON.stringify;
  var isArray = Array.isArray, keys = Object.keys, is = Object.is, create = Object.create;
  function quote(s) {
    return "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
  }
  function inspect(v, depth, seen) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return is(v, -0) ? '-0' : String(v);
      case 'bigint': return String(v) + 'n';
      case 'boolean': case 'undefined': return String(v);
      case 'symbol': return v.toString();
      case 'function': return v.name ? '[Function: ' + v.name + ']' : '[Function (anonymous)]';
    }
    if (v === null) return 'null';
    if (seen.indexOf(v) >= 0) return '[Circular]';
    if (v instanceof Date) return isNaN(v) ? 'Invalid Date' : v.toISOString();
    if (v instanceof Error) return v.stack ? String(v) + '\n' + v.stack : String(v);
    if (v instanceof RegExp) return String(v);
    if (depth > 2) return isArray(v) ? '[Array]' : '[Object]';
    seen.push(v);
    var parts;
    if (isArray(v)) {
      parts = v.map(function (x) { return inspect(x, depth + 1, seen); });
      seen.pop();
      return parts.length ? '[ ' + parts.join(', ') + ' ]' : '[]';
    }
    parts = keys(v).map(function (k) {
      return (/^[A-Za-z_$][\w$]*$/.test(k) ? k : quote(k)) + ': ' + inspect(v[k], depth + 1, seen);
    });
    seen.pop();
    return parts.length ? '{ ' + parts.join(', ') + ' }' : '{}';
  }
  function plain(v) { return typeof v === 'string' ? v : inspect(v, 0, []); }
  function format(f) {
    var args = arguments, i = 0, out = '';
    if (typeof f === 'string') {
      i = 1;
      out = f.replace(/%[sdifjoOc%]/g, function (m) {
        if (m === '%%') return '%';
        if (i >= args.length) return m;
        var a = args[i++];
        switch (m) {
          case '%s':
            if (typeof a === 'bigint') return a + 'n';
            if (typeof a === 'number' && is(a, -0)) return '-0';
            if (typeof a === 'object' && a !== null) return inspect(a, 1, []);
            return typeof a === 'symbol' ? a.toString() : String(a);
          case '%d': return typeof a === 'bigint' ? a + 'n' : typeof a === 'symbol' ? 'NaN' : String(Number(a));
          case '%i': return typeof a === 'bigint' ? a + 'n' : typeof a === 'symbol' ? 'NaN' : String(parseInt(a));
          case '%f': return typeof a === 'symbol' ? 'NaN' : String(parseFloat(a));
          case '%j': try { return stringify(a); } catch (e) { return '[Circular]'; }
          case '%o': case '%O': return inspect(a, 0, []);
          case '%c': return '';
        }
        return m;
      });
    } else if (args.length) {
      out = plain(f);
      i = 1;
    }
    for (; i < args.length; i++) out += ' ' + plain(args[i]);
    return out;
  }
  var console = {
    log: function () { write(1, format.apply(null, arguments)); },
    info: function () { write(1, format.apply(null, arguments)); },
    debug: function () { write(1, format.apply(null, arguments)); },
    error: function () { write(2, format.apply(null, arguments)); },
    warn: function () { write(2, format.apply(null, arguments)); }
  };
  var util = { format: format, inspect: function (v) { return inspect(v, 0, []); } };
  var cache = create(null);
  function makeRequire(dir) {
    return function require(name) {
      name = String(name);
      if (name === 'console') return console;
      if (name === 'util') return util;
      var m = readModule(name, dir);
      var cached = cache[m[0]];
      if (cached) return cached.exports;
      var module = { exports: {}, id: m[0], filename: m[0], loaded: false };
      cache[m[0]] = module;
      if (m[2]) {
        module.exports = parseJSON(m[1]);
      } else {
        F('exports', 'require', 'module', '__filename', '__dirname', m[1])
            .call(module.exports, module.exports, makeRequire(m[3]), module, m[0], m[3]);
      }
      module.loaded = true;
      return module.exports;
    };
  }
  G.require = makeRequire('');
  G.console = console;
})
)JS";

}  // namespace service::flow::scripting
