// The script API over the host's message bridge, evaluated before every
// user script in a fresh context ("prelude.js").
#include "script/prelude.h"

namespace quor::script {

const char* const kPrelude = R"QJS(
(function (global) {
  'use strict';
  var post = global.__quor_post;
  var storeRead = global.__quor_store_read;
  var runScript = global.__quor_eval;
  delete global.__quor_post;
  delete global.__quor_store_read;
  delete global.__quor_eval;

  var job = 0, seq = 0, finished = false, scriptName = '';
  var pending = new Map(), written = new Map(), timers = new Map(), timerSeq = 0;

  function send(obj) { post(JSON.stringify(obj)); }
  function call(op, args, cb) {
    var n = ++seq;
    if (cb) pending.set(n, cb);
    send({t: 'call', job: job, call: n, op: op, args: args});
  }

  function fmt(v) {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return String(v);
    try {
      var s = JSON.stringify(v);
      return s === undefined ? String(v) : s;
    } catch (e) {
      return String(v);
    }
  }

  var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function b64encode(bytes) {
    var out = '', i = 0, n = bytes.length;
    for (; i + 2 < n; i += 3) {
      var v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out += B64[v >> 18] + B64[(v >> 12) & 63] + B64[(v >> 6) & 63] + B64[v & 63];
    }
    if (i < n) {
      var w = bytes[i] << 16;
      if (i + 1 < n) w |= bytes[i + 1] << 8;
      out += B64[w >> 18] + B64[(w >> 12) & 63];
      out += i + 1 < n ? B64[(w >> 6) & 63] + '=' : '==';
    }
    return out;
  }
  function b64decode(text) {
    var out = [], acc = 0, bits = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i), v;
      if (c >= 65 && c <= 90) v = c - 65;
      else if (c >= 97 && c <= 122) v = c - 71;
      else if (c >= 48 && c <= 57) v = c + 4;
      else if (c === 43 || c === 45) v = 62;
      else if (c === 47 || c === 95) v = 63;
      else continue;
      acc = ((acc << 6) | v) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push((acc >> bits) & 255);
      }
    }
    return new Uint8Array(out);
  }
  function utf8encode(s) {
    var out = [];
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        var d = s.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return new Uint8Array(out);
  }
  function utf8decode(b) {
    var out = '', i = 0;
    function cont() { return i < b.length ? b[i++] & 63 : 0; }
    while (i < b.length) {
      var c = b[i++], v;
      if (c < 0x80) v = c;
      else if (c < 0xe0) v = ((c & 31) << 6) | cont();
      else if (c < 0xf0) { v = (c & 15) << 12; v |= cont() << 6; v |= cont(); }
      else { v = (c & 7) << 18; v |= cont() << 12; v |= cont() << 6; v |= cont(); }
      out += v > 0x10ffff ? '\ufffd' : String.fromCodePoint(v);
    }
    return out;
  }

  function bodyIn(msg, binary) {
    if (typeof msg.bodyBase64 === 'string') {
      var bytes = b64decode(msg.bodyBase64);
      return binary ? bytes : utf8decode(bytes);
    }
    if (typeof msg.body === 'string') return binary ? utf8encode(msg.body) : msg.body;
    return undefined;
  }
  function bodyOut(value, obj) {
    if (value === undefined || value === null) return;
    if (value instanceof ArrayBuffer) {
      obj.bodyBase64 = b64encode(new Uint8Array(value));
    } else if (ArrayBuffer.isView(value)) {
      obj.bodyBase64 = b64encode(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    } else {
      obj.body = String(value);
    }
  }

  function headerObject(list) {
    var h = {};
    if (!Array.isArray(list)) return h;
    for (var i = 0; i < list.length; i++) {
      var p = list[i];
      if (!Array.isArray(p) || p.length < 2) continue;
      var name = String(p[0]), value = String(p[1]);
      h[name] = Object.prototype.hasOwnProperty.call(h, name) ? h[name] + ', ' + value : value;
    }
    return h;
  }
  function headerPairs(obj) {
    if (obj === null || typeof obj !== 'object') return undefined;
    var out = [];
    Object.keys(obj).forEach(function (k) {
      var v = obj[k];
      if (v === undefined || v === null) return;
      if (Array.isArray(v)) v.forEach(function (e) { out.push([k, String(e)]); });
      else out.push([k, String(v)]);
    });
    return out;
  }

  function toStatus(v) {
    if (typeof v === 'number') return v;
    var m = /\b(\d{3})\b/.exec(String(v));
    return m ? Number(m[1]) : undefined;
  }
  function norm(v) {
    if (v === null || typeof v !== 'object') return null;
    var r = {};
    if (typeof v.url === 'string') r.url = v.url;
    if (v.status !== undefined) {
      var s = toStatus(v.status);
      if (s !== undefined) r.status = s;
    }
    var h = headerPairs(v.headers);
    if (h !== undefined) r.headers = h;
    bodyOut(v.body, r);
    if (v.abort) r.abort = true;
    if (v.response !== null && typeof v.response === 'object') r.response = norm(v.response);
    return r;
  }

  function sendDone(result, error) {
    if (finished) return;
    finished = true;
    var m = {t: 'done', job: job, result: result};
    if (error !== undefined) m.error = error;
    send(m);
  }
  function done(value) {
    if (finished) return;
    var result;
    try {
      result = norm(value);
    } catch (e) {
      sendDone(null, String(e));
      return;
    }
    sendDone(result);
  }

  function log() {
    var parts = [];
    for (var i = 0; i < arguments.length; i++) parts.push(fmt(arguments[i]));
    call('log', {msg: parts.join(' ')});
  }

  function httpMethod(method) {
    return function (options, callback) {
      if (typeof options === 'string') options = {url: options};
      if (options === undefined || options === null) options = {};
      var args = {method: method, url: options.url === undefined ? '' : String(options.url)};
      if (options.headers !== null && typeof options.headers === 'object') args.headers = headerPairs(options.headers);
      var body = options.body;
      if (body !== undefined && body !== null) {
        if (typeof body === 'object' && !(body instanceof ArrayBuffer) && !ArrayBuffer.isView(body)) body = JSON.stringify(body);
        bodyOut(body, args);
      }
      if ('timeout' in options) args.timeout = Number(options.timeout);
      var policy = options.policy ? String(options.policy) : (options['policy-descriptor'] ? String(options['policy-descriptor']) : '');
      if (policy) args.policy = policy;
      if (options.insecure) args.insecure = true;
      if (options['auto-redirect'] === false || options.autoRedirect === false) args.autoRedirect = false;
      var binary = !!(options['binary-mode'] || options.binaryMode);
      if (binary) args.binaryMode = true;
      call('http', args, function (ok, data, error) {
        if (typeof callback !== 'function') return;
        if (!ok) {
          callback(error ? String(error) : 'request failed', null, null);
          return;
        }
        data = data || {};
        var response = {status: data.status, statusCode: data.status, headers: headerObject(data.headers)};
        var b = bodyIn(data, binary);
        response.body = b;
        callback(null, response, b);
      });
    };
  }

  function storeKey(key) {
    return key === undefined || key === null || key === '' ? scriptName : String(key);
  }

  // The API does not depend on the run, so it is in place before the run
  // message comes (the host may load the prelude ahead of it).
  function installApi() {
    global.$done = done;
    var c = {};
    ['log', 'info', 'warn', 'error', 'debug'].forEach(function (k) { c[k] = log; });
    global.console = c;
    var http = {};
    ['get', 'post', 'put', 'delete', 'head', 'options', 'patch'].forEach(function (m) {
      http[m] = httpMethod(m.toUpperCase());
    });
    global.$httpClient = http;
    global.$persistentStore = {
      read: function (key) {
        var k = storeKey(key);
        if (written.has(k)) return written.get(k);
        if (typeof storeRead !== 'function') return null;
        var v = storeRead(k);
        return v === undefined ? null : v;
      },
      write: function (value, key) {
        var k = storeKey(key);
        var v = value === undefined || value === null ? null : String(value);
        written.set(k, v);
        call('store.write', {key: k, value: v}, function () {});
        return true;
      }
    };
    function sleepMs(ms, min) {
      var n = Number(ms);
      if (isNaN(n)) n = 0;
      return Math.max(min, n);
    }
    global.setTimeout = function (fn) {
      var rest = Array.prototype.slice.call(arguments, 2);
      var id = ++timerSeq;
      timers.set(id, true);
      call('sleep', {ms: sleepMs(arguments[1], 0)}, function () {
        if (!timers.has(id)) return;
        timers.delete(id);
        if (typeof fn === 'function') fn.apply(undefined, rest);
      });
      return id;
    };
    global.setInterval = function (fn, ms) {
      var rest = Array.prototype.slice.call(arguments, 2);
      var id = ++timerSeq;
      var wait = sleepMs(ms, 1);
      timers.set(id, true);
      function tick() {
        if (!timers.has(id)) return;
        if (typeof fn === 'function') fn.apply(undefined, rest);
        if (timers.has(id)) call('sleep', {ms: wait}, tick);
      }
      call('sleep', {ms: wait}, tick);
      return id;
    };
    global.clearTimeout = global.clearInterval = function (id) { timers.delete(id); };
    global.$notification = {
      post: function (title, subtitle, body, options) {
        var args = {
          title: title === undefined ? '' : fmt(title),
          subtitle: subtitle === undefined ? '' : fmt(subtitle),
          body: body === undefined ? '' : fmt(body)
        };
        if (options !== undefined && options !== null) args.options = typeof options === 'string' ? {url: options} : options;
        call('notify', args);
      }
    };
  }

  installApi();

  global.__quor_start = function (text) {
    var msg = JSON.parse(text);
    var s = msg.script || {};
    var input = msg.input || {};
    job = msg.job;
    global.$script = {name: s.name, type: s.type, startTime: new Date()};
    global.$argument = s.argument;
    global.$environment = msg.env || {};
    var binary = !!s.binaryBodyMode;
    if (input.request) {
      var rq = input.request;
      global.$request = {id: rq.id, url: rq.url, method: rq.method, headers: headerObject(rq.headers)};
      var rb = bodyIn(rq, binary);
      if (rb !== undefined) global.$request.body = rb;
    }
    if (input.response) {
      var rs = input.response;
      global.$response = {status: rs.status, headers: headerObject(rs.headers)};
      var sb = bodyIn(rs, binary);
      if (sb !== undefined) global.$response.body = sb;
    }
    scriptName = s.name === undefined ? '' : String(s.name);
    try {
      var source = String(s.source === undefined ? '' : s.source);
      if (typeof runScript === 'function') runScript(source);
      else (0, eval)(source);
    } catch (e) {
      sendDone(null, String(e));
    }
  };

  global.__quor_recv = function (text) {
    var msg = JSON.parse(text);
    if (msg.t !== 'reply') return;
    var cb = pending.get(msg.call);
    if (cb === undefined) return;
    pending.delete(msg.call);
    cb(!!msg.ok, msg.data, msg.error);
  };
})(globalThis);
)QJS";

}  // namespace quor::script
