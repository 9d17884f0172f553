# Reads two YAML files with PyYAML's safe loader (YAML 1.1, what the fork
# clients use) and compares every value's type and value. Exit 0 when equal.
import sys
import yaml


def typed(v):
    if isinstance(v, dict):
        return ("map", sorted((repr(typed(k)), typed(x)) for k, x in v.items()))
    if isinstance(v, (list, tuple)):
        return ("seq", [typed(x) for x in v])
    if isinstance(v, set):
        return ("set", sorted(repr(typed(x)) for x in v))
    if isinstance(v, float) and v != v:
        return ("float", "nan")
    return (type(v).__name__, repr(v))


def load(path):
    with open(path, "rb") as f:
        return yaml.safe_load(f)


a, b = typed(load(sys.argv[1])), typed(load(sys.argv[2]))
if a != b:
    def walk(x, y, where):
        if x == y:
            return
        if x[0] in ("map",) and y[0] == x[0]:
            dx, dy = dict(x[1]), dict(y[1])
            for k in sorted(set(dx) | set(dy)):
                walk(dx.get(k, ("missing",)), dy.get(k, ("missing",)), where + "/" + k)
            return
        print("%s: %r != %r" % (where, x, y))
    walk(a, b, "")
    sys.exit(1)
