#!/usr/bin/env python3
"""Writes the payout-batch test vectors of this directory and their expected
results, computed here independently of the node's code: the line forms by the
rules written out below, the root with hashlib, the verification by the line
rules, the signatures with the openssl command (Ed25519, from the seed of
test.key).

For each vector NAME:
  NAME.json    the batch file
  NAME.forms   `zorvik-batch forms NAME.json`, byte for byte
  NAME.root    `zorvik-batch root NAME.json`
  NAME.verify  `zorvik-batch verify NAME.json` (exit 0 when it begins "ok:")
  NAME.sign    `zorvik-batch sign NAME.json --key test.key`, for the vectors
               that verify (the others are refused with exit status 1)

And one forgery that every strict Ed25519 verifier must refuse:
  forged-small-order.pub, forged-small-order.sig
               a public key and a signature that a plain RFC 8032 check
               accepts for every message: the key is the neutral point (of
               small order, so [k]A vanishes from the check [S]B = R + [k]A),
               R is the base point and S is 1. `zorvik-batch check-signature`
               and the local dispatcher refuse it for any batch.

Run it from anywhere: python3 testdata/batches/make_vectors.py
"""
import decimal
import hashlib
import math
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- the line form -----------------------------------------------------------


def utf8_len(b, i):
    """Length of the valid UTF-8 sequence starting at b[i], or 0."""
    c = b[i]
    if c < 0x80:
        return 1
    if 0xC2 <= c <= 0xDF:
        n, lo, hi = 2, 0x80, 0xBF
    elif c == 0xE0:
        n, lo, hi = 3, 0xA0, 0xBF
    elif c == 0xED:
        n, lo, hi = 3, 0x80, 0x9F  # no surrogates
    elif 0xE1 <= c <= 0xEF:
        n, lo, hi = 3, 0x80, 0xBF
    elif c == 0xF0:
        n, lo, hi = 4, 0x90, 0xBF
    elif 0xF1 <= c <= 0xF3:
        n, lo, hi = 4, 0x80, 0xBF
    elif c == 0xF4:
        n, lo, hi = 4, 0x80, 0x8F
    else:
        return 0
    if i + n > len(b) or not lo <= b[i + 1] <= hi:
        return 0
    if any(not 0x80 <= x <= 0xBF for x in b[i + 2:i + n]):
        return 0
    return n


def json_string(b):
    out = bytearray(b'"')
    i = 0
    while i < len(b):
        c = b[i]
        if c < 0x80:
            short = {0x22: b'\\"', 0x5C: b'\\\\', 0x08: b'\\b', 0x0C: b'\\f',
                     0x0A: b'\\n', 0x0D: b'\\r', 0x09: b'\\t'}
            if c in short:
                out += short[c]
            elif c < 0x20 or c in b'<>&':
                out += b'\\u00%02x' % c
            else:
                out.append(c)
            i += 1
            continue
        n = utf8_len(b, i)
        if n == 0:
            out += b'\\ufffd'
            i += 1
        elif b[i:i + n] == '\u2028'.encode():
            out += b'\\u2028'
            i += n
        elif b[i:i + n] == '\u2029'.encode():
            out += b'\\u2029'
            i += n
        else:
            out += b[i:i + n]
            i += n
    out += b'"'
    return bytes(out)


def json_number(v):
    assert math.isfinite(v)
    if v == 0:
        return b'-0' if math.copysign(1, v) < 0 else b'0'
    sign = '-' if v < 0 else ''
    # repr gives the shortest digits that read back as v.
    _, digits, exp = decimal.Decimal(repr(abs(v))).as_tuple()
    ds = ''.join(map(str, digits))
    stripped = ds.rstrip('0')
    exp += len(ds) - len(stripped)
    ds = stripped
    sci = exp + len(ds) - 1
    if 1e-6 <= abs(v) < 1e21:
        if exp >= 0:
            text = ds + '0' * exp
        else:
            point = len(ds) + exp
            text = ds[:point] + '.' + ds[point:] if point > 0 else '0.' + '0' * -point + ds
    else:
        text = ds[0] + ('.' + ds[1:] if len(ds) > 1 else '')
        text += 'e' + ('-' if sci < 0 else '+') + str(abs(sci))
    return (sign + text).encode()


def line_form(pid, pow_, ai, total):
    return (b'{"provider_id":' + json_string(pid) + b',"pow_zorv":' + json_number(pow_) +
            b',"ai_zorv":' + json_number(ai) + b',"total_zorv":' + json_number(total) + b'}')


def verify(root, lines):
    """The node's verification: the outcome text of `zorvik-batch verify`."""
    computed = hashlib.sha256(b''.join(line_form(*l) for l in lines)).hexdigest()
    if computed.encode() != root:
        return b'root mismatch: got ' + computed.encode() + b' want ' + root
    for pid, pow_, ai, total in lines:
        if pow_ < 0 or ai < 0:
            return b'negative payout for ' + pid
        s = pow_ + ai
        if abs(s - total) > 1e-9:
            return b'total mismatch for ' + pid + (': %.6f != %.6f' % (total, s)).encode()
    return None

# ---- the vectors ---------------------------------------------------------------
# A line is (provider_id as written in the file, its bytes, pow, ai, total),
# the amounts as written in the file. ROOT in a layout is replaced by the
# correct root.


def L(written, pow_, ai, total, raw=None):
    return (written, raw, pow_, ai, total)


VECTORS = [
    ('01-worked-example', 42, None, [
        L(b'"prov-7"', b'12.5', b'0.25', b'12.75'),
        L(b'"node<2>"', b'1e-7', b'0', b'0.0000001'),
    ]),
    ('02-empty', 7, None, []),
    ('03-escapes', 3, None, [
        L(b'"quote\\"back\\\\slash"', b'1', b'0', b'1'),
        L(b'"tab\\tnl\\ncr\\rbs\\bff\\f"', b'2', b'0', b'2'),
        L(b'"ctl\\u0001\\u001f del\x7f"', b'3', b'0', b'3'),
        L(b'"html <a href=\\"x\\">&amp;</a>"', b'4', b'0', b'4'),
        L(b'"slash / and \\/ escaped"', b'5', b'0', b'5'),
        L(b'"nul \\u0000 inside"', b'6', b'0', b'6'),
    ]),
    ('04-non-ascii', 4, None, [
        L('"z\u00fcrich \u65e5\u672c \U0001F680"'.encode(), b'1.5', b'0.5', b'2'),
        L(b'"escaped z\\u00fcrich \\u65e5\\u672c \\ud83d\\ude80"', b'1.5', b'0.5', b'2'),
        L('"line sep \u2028 para sep \u2029"'.encode(), b'1', b'1', b'2'),
        L(b'"escaped \\u2028 \\u2029"', b'1', b'1', b'2'),
        L('"replacement \ufffd char"'.encode(), b'1', b'1', b'2'),
    ]),
    ('05-invalid-utf8', 5, None, [
        L(b'"stray \x80 continuation"', b'1', b'0', b'1'),
        L(b'"overlong \xc0\xaf slash"', b'1', b'0', b'1'),
        L(b'"truncated \xe2\x82 euro"', b'1', b'0', b'1'),
        L(b'"surrogate \xed\xa0\x80 encoded"', b'1', b'0', b'1'),
        L(b'"above \xf4\x90\x80\x80 max"', b'1', b'0', b'1'),
        L(b'"bytes \xf5\xff end"', b'1', b'0', b'1'),
    ]),
    ('06-number-forms', 6, None, [
        L(b'"exponents"', b'1.25e2', b'1E-7', b'125.0000001'),
        L(b'"plain-bounds"', b'0.000001', b'1e20', b'100000000000000000000'),
        L(b'"exponent-bounds"', b'1e21', b'0', b'1e+21'),
        L(b'"small"', b'1.2345e-7', b'1.5e-10', b'1.236e-7'),
        L(b'"extremes"', b'1.7976931348623157e308', b'0', b'1.7976931348623157e+308'),
        L(b'"subnormal"', b'5e-324', b'0', b'0'),
        L(b'"rounded"', b'123456789012345678901', b'0.1', b'123456789012345680000'),
        L(b'"trailing-zeros"', b'12.750', b'100', b'112.75'),
        L(b'"underflow"', b'1e-400', b'0.1e1', b'1.000'),
    ]),
    ('07-negative-zero', 8, None, [
        L(b'"neg-zero-pow"', b'-0', b'0', b'0'),
        L(b'"neg-zero-ai"', b'0', b'-0.0', b'-0e5'),
        L(b'"pos-zero"', b'0', b'0', b'0'),
    ]),
    ('08-file-layout', 42, (b'\r\n\t {\r\n  "payouts" : [ \r\n',
                            b' ,\r\n', b'\r\n ] ,"epoch":42, "root":ROOT}\r\n\r\n'), [
        L(b'"prov-7"', b'1.25e1', b'2.5e-1', b'12.75'),
        L(b'"node\\u003c2\\u003e"', b'0.0000001', b'-0e0', b'1e-7'),
    ]),
    ('09-root-mismatch', 9, b'"00000000000000000000000000000000000000000000000000000000000000ff"', [
        L(b'"prov-1"', b'1', b'2', b'3'),
    ]),
    ('10-uppercase-root', 10, 'UPPER', [
        L(b'"prov-1"', b'1', b'2', b'3'),
    ]),
    ('11-negative-payout', 11, None, [
        L(b'"prov-ok"', b'1', b'2', b'3'),
        L(b'"prov-neg"', b'5', b'-0.5', b'1'),
        L(b'"prov-later"', b'-1', b'0', b'-1'),
    ]),
    ('12-total-mismatch', 12, None, [
        L(b'"tolerance-passes"', b'0', b'0', b'1e-9'),
        L(b'"looks-equal"', b'0', b'0', b'2e-9'),
        L(b'"negative-later"', b'-1', b'0', b'-1'),
    ]),
]


def decode_id(written, raw):
    if raw is not None:
        return raw
    if all(b < 0x80 for b in written) or utf8_valid(written):
        import json
        return json.loads(written.decode('utf-8')).encode('utf-8', 'surrogatepass')
    # Invalid UTF-8 stands raw (there are no escapes in those vectors).
    return written[1:-1]


def utf8_valid(b):
    try:
        b.decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False


def make_key():
    seed = hashlib.sha256(b'zorvik-batch test vectors: never a real key').digest()
    der = bytes.fromhex('302e020100300506032b657004220420') + seed
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'key.der')
        with open(path, 'wb') as f:
            f.write(der)
        pub = subprocess.run(['openssl', 'pkey', '-inform', 'DER', '-in', path, '-pubout',
                              '-outform', 'DER'], check=True, capture_output=True).stdout[-32:]
    return seed, pub, der


def sign(der, message):
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, 'key.der')
        msg = os.path.join(tmp, 'msg')
        with open(key, 'wb') as f:
            f.write(der)
        with open(msg, 'wb') as f:
            f.write(message)
        return subprocess.run(['openssl', 'pkeyutl', '-sign', '-rawin', '-keyform', 'DER',
                               '-inkey', key, '-in', msg],
                              check=True, capture_output=True).stdout.hex()


def main():
    seed, pub, der = make_key()
    with open(os.path.join(HERE, 'test.key'), 'wb') as f:
        f.write(seed + pub)
    with open(os.path.join(HERE, 'test.pub'), 'w') as f:
        f.write(pub.hex() + '\n')

    for name, epoch, layout, lines in VECTORS:
        parsed = [(decode_id(w, raw), float(p), float(a), float(t))
                  for w, raw, p, a, t in lines]
        forms = [line_form(*l) for l in parsed]
        root = hashlib.sha256(b''.join(forms)).hexdigest().encode()
        if layout is None or isinstance(layout, (bytes, str)):
            stated = {None: root, 'UPPER': root.upper()}.get(layout, layout)
            if isinstance(stated, bytes) and not stated.startswith(b'"'):
                stated = b'"' + stated + b'"'
            body = b',\n'.join(b'  {"provider_id": ' + w + b', "pow_zorv": ' + p +
                               b', "ai_zorv": ' + a + b', "total_zorv": ' + t + b'}'
                               for w, _, p, a, t in lines)
            text = (b'{"epoch": ' + str(epoch).encode() + b', "root": ' + stated +
                    b', "payouts": [' + (b'\n' + body + b'\n' if lines else b'') + b']}\n')
            stated_root = stated[1:-1]
        else:
            head, sep, tail = layout
            body = sep.join(b'{ "total_zorv" :' + t + b',"ai_zorv":' + a + b',\r\n  "pow_zorv":' +
                            p + b' , "provider\\u005fid":' + w + b'}'
                            for w, _, p, a, t in lines)
            text = head + body + tail.replace(b'ROOT', b'"' + root + b'"')
            stated_root = root

        outcome = verify(stated_root, parsed)
        files = {
            '.json': text,
            '.forms': b''.join(f + b'\n' for f in forms),
            '.root': root + b'\n',
            '.verify': (outcome if outcome is not None else
                        b'ok: epoch %d, %d payouts verified' % (epoch, len(lines))) + b'\n',
        }
        if outcome is None:
            files['.sign'] = (sign(der, stated_root) + '\n').encode()
        elif os.path.exists(os.path.join(HERE, name + '.sign')):
            os.remove(os.path.join(HERE, name + '.sign'))
        for ext, content in files.items():
            with open(os.path.join(HERE, name + ext), 'wb') as f:
                f.write(content)


def write_forgery():
    # The neutral point (0, 1): y = 1, sign bit 0, little-endian.
    neutral = bytes([1]) + bytes(31)
    # The base point's encoding: y = 4/5 mod p, sign bit 0.
    p = 2**255 - 19
    y = 4 * pow(5, p - 2, p) % p
    base = y.to_bytes(32, 'little')
    s = (1).to_bytes(32, 'little')
    with open(os.path.join(HERE, 'forged-small-order.pub'), 'w') as f:
        f.write(neutral.hex() + '\n')
    with open(os.path.join(HERE, 'forged-small-order.sig'), 'w') as f:
        f.write((base + s).hex() + '\n')


if __name__ == '__main__':
    main()
    write_forgery()
