// The standard PAC helper functions, in JavaScript, run before every script. dnsResolve and myIpAddress
// are native (platform/pac.cpp); everything else is computed here from them and the clock.

namespace Pac {
namespace Detail {

extern const char kHelperScript[];
const char kHelperScript[] = R"JS(
function alert(message) {}

function isPlainHostName(host) {
    return String(host).indexOf('.') < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host).toLowerCase();
    domain = String(domain).toLowerCase();
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host).toLowerCase();
    hostdom = String(hostdom).toLowerCase();
    if (host === hostdom) return true;
    return host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
}

function isResolvable(host) {
    return dnsResolve(host) !== null;
}

function dnsDomainLevels(host) {
    return String(host).split('.').length - 1;
}

function __pacIPv4(text) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
    if (!m) return null;
    var value = 0;
    for (var i = 1; i <= 4; i++) {
        var part = Number(m[i]);
        if (part > 255) return null;
        value = value * 256 + part;
    }
    return value;
}

function isInNet(host, pattern, mask) {
    var address = __pacIPv4(host);
    if (address === null) {
        var resolved = dnsResolve(host);
        if (resolved === null) return false;
        address = __pacIPv4(resolved);
    }
    var p = __pacIPv4(pattern), m = __pacIPv4(mask);
    if (address === null || p === null || m === null) return false;
    return ((address & m) >>> 0) === ((p & m) >>> 0);
}

function shExpMatch(str, shexp) {
    var source = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + source + '$').test(String(str));
}

var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// Splits off a trailing "GMT" argument; the rest are the range's own arguments.
function __pacArgs(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
    if (gmt) list.pop();
    return { list: list, now: new Date(), gmt: gmt };
}

// True when value lies in [from, to], or, for a range that wraps (from > to), outside (to, from).
function __pacWithin(value, from, to) {
    return from <= to ? (value >= from && value <= to) : (value >= from || value <= to);
}

function weekdayRange() {
    var a = __pacArgs(arguments);
    var today = a.gmt ? a.now.getUTCDay() : a.now.getDay();
    var from = __pacDays.indexOf(a.list[0]);
    var to = a.list.length > 1 ? __pacDays.indexOf(a.list[1]) : from;
    if (from < 0 || to < 0) return false;
    return __pacWithin(today, from, to);
}

function dateRange() {
    var a = __pacArgs(arguments);
    var now = {
        day: a.gmt ? a.now.getUTCDate() : a.now.getDate(),
        month: a.gmt ? a.now.getUTCMonth() : a.now.getMonth(),
        year: a.gmt ? a.now.getUTCFullYear() : a.now.getFullYear()
    };
    // Each argument is a day (1-31), a month name or a year (a number above 31).
    var parts = [];
    for (var i = 0; i < a.list.length; i++) {
        var v = a.list[i];
        if (typeof v === 'string') {
            var month = __pacMonths.indexOf(v);
            if (month < 0) return false;
            parts.push({ kind: 'month', value: month });
        } else if (typeof v === 'number' && v >= 1 && v <= 31) {
            parts.push({ kind: 'day', value: v });
        } else if (typeof v === 'number' && v > 31) {
            parts.push({ kind: 'year', value: v });
        } else {
            return false;
        }
    }
    if (parts.length === 0) return false;
    if (parts.length === 1) return now[parts[0].kind] === parts[0].value;
    if (parts.length % 2 !== 0) return false;
    var half = parts.length / 2;
    // Both ends name the same fields in the same order: year, then month, then day weigh in that order.
    var weight = { year: 10000, month: 100, day: 1 };
    var from = 0, to = 0, value = 0, hasYear = false;
    for (var j = 0; j < half; j++) {
        if (parts[j].kind !== parts[j + half].kind) return false;
        var kind = parts[j].kind;
        if (kind === 'year') hasYear = true;
        from += parts[j].value * weight[kind];
        to += parts[j + half].value * weight[kind];
        value += now[kind] * weight[kind];
    }
    return hasYear ? (value >= from && value <= to) : __pacWithin(value, from, to);
}

function timeRange() {
    var a = __pacArgs(arguments);
    var l = a.list;
    for (var i = 0; i < l.length; i++)
        if (typeof l[i] !== 'number') return false;
    var h = a.gmt ? a.now.getUTCHours() : a.now.getHours();
    var m = a.gmt ? a.now.getUTCMinutes() : a.now.getMinutes();
    var s = a.gmt ? a.now.getUTCSeconds() : a.now.getSeconds();
    var now = h * 3600 + m * 60 + s;
    var from, to;
    if (l.length === 1) return h === l[0];
    if (l.length === 2) { from = l[0] * 3600; to = l[1] * 3600 - 1; }
    else if (l.length === 4) { from = l[0] * 3600 + l[1] * 60; to = l[2] * 3600 + l[3] * 60 - 1; }
    else if (l.length === 6) { from = l[0] * 3600 + l[1] * 60 + l[2]; to = l[3] * 3600 + l[4] * 60 + l[5]; }
    else return false;
    if (to < 0) to += 86400;
    return __pacWithin(now, from, to);
}
)JS";

}  // namespace Detail
}  // namespace Pac
