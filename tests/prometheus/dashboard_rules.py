#!/usr/bin/env python3
"""Writes every query of a Grafana dashboard as a Prometheus recording rule
(variables given example values), so that `promtool check rules` checks them."""
import json
import sys

VALUES = {"$instance": "farm1:9633", "$fork": "flax", "$__rate_interval": "5m",
          "${datasource}": "prometheus"}


def queries(node):
    if isinstance(node, dict):
        if isinstance(node.get("expr"), str):
            yield node["expr"]
        for v in node.values():
            yield from queries(v)
    elif isinstance(node, list):
        for v in node:
            yield from queries(v)


def main():
    dashboard = json.load(open(sys.argv[1]))
    exprs = list(queries(dashboard.get("panels", [])))
    if not exprs:
        sys.exit("no queries in " + sys.argv[1])
    print("groups:\n  - name: dashboard\n    rules:")
    for i, expr in enumerate(exprs):
        for name, value in VALUES.items():
            expr = expr.replace(name, value)
        print("      - record: dashboard:query_%d" % i)
        print("        expr: %s" % json.dumps(expr))


main()
