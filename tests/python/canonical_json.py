"""An independent reference of the canonical text that signed JSON objects are signed over."""
import json

_SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def _string(text):
    out = ['"']
    for char in text:
        code = ord(char)
        if char in _SHORT:
            out.append(_SHORT[char])
        elif code < 0x20:
            out.append("\\u%04X" % code)
        elif code < 0x80:
            out.append(char)
        elif code > 0xFFFF:
            code -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
        else:
            out.append("\\u%04x" % code)
    out.append('"')
    return "".join(out)


def _value(value):
    if isinstance(value, dict):
        return "{" + ",".join(_string(k) + ":" + _value(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_value(v) for v in value) + "]"
    if isinstance(value, str):
        return _string(value)
    return json.dumps(value)  # true, false, null, integers, floats in repr form


def canonical(obj, names=None):
    """The top-level members listed in `names` (all when None; listed ones missing become null),
    without "signature", sorted by the UTF-8 bytes of their names."""
    members = {k: v for k, v in obj.items() if k != "signature" and (names is None or k in names)}
    for name in names or []:
        if name != "signature":
            members.setdefault(name, None)
    ordered = sorted(members.items(), key=lambda item: item[0].encode())
    return "{" + ",".join(_string(k) + ":" + _value(v) for k, v in ordered) + "}"


def signed_names(obj):
    listed = obj["signed_attributes"]
    return listed if isinstance(listed, list) else listed.split(",")
