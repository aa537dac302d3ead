"""A deck as a Python dict written as TOML text: tables, arrays of tables and
the scalar and array values a deck holds."""

import json
import math
import re

_BARE = re.compile(r"^[A-Za-z0-9_-]+$")


def _key(k):
    if not isinstance(k, str):
        raise TypeError(f"deck keys are strings, got {k!r}")
    return k if _BARE.match(k) else json.dumps(k)


def _plain(v):
    item = getattr(v, "item", None)  # numpy scalars
    if item is not None and not isinstance(v, (list, tuple, dict)) and getattr(v, "shape", None) == ():
        return item()
    tolist = getattr(v, "tolist", None)  # numpy arrays
    if tolist is not None and not isinstance(v, (list, tuple, dict, str)):
        return tolist()
    return v


def _value(v):
    v = _plain(v)
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{_key(k)} = {_value(x)}" for k, x in v.items()) + "}"
    raise TypeError(f"cannot write {type(v).__name__} value {v!r} into a deck")


def _is_table_array(v):
    v = _plain(v)
    return isinstance(v, (list, tuple)) and len(v) > 0 and all(isinstance(x, dict) for x in v)


def _table(d, path, lines):
    tables = []
    for k, v in d.items():
        if isinstance(v, dict) or _is_table_array(v):
            tables.append((k, v))
        else:
            lines.append(f"{_key(k)} = {_value(v)}")
    for k, v in tables:
        name = path + [_key(k)]
        if isinstance(v, dict):
            lines.append("")
            lines.append("[" + ".".join(name) + "]")
            _table(v, name, lines)
        else:
            for item in v:
                lines.append("")
                lines.append("[[" + ".".join(name) + "]]")
                _table(item, name, lines)


def dumps(d):
    """The TOML text of a dict of tables and values."""
    if not isinstance(d, dict):
        raise TypeError(f"a deck is a dict of tables, got {type(d).__name__}")
    lines = []
    _table(d, [], lines)
    return "\n".join(lines).lstrip("\n") + "\n"
