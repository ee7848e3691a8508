#!/usr/bin/python3
"""Reads a workbook with openpyxl (Debian's python3-openpyxl) and prints it as
JSON: {"sheets": [names in order], "cells": {sheet: [[[type, value], ...], ...]}}
where type is openpyxl's data_type ("s" text, "n" number, "d" date, "f"
formula) and dates are ISO strings."""

import datetime
import json
import sys

import openpyxl


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    out = {"sheets": book.sheetnames, "cells": {}}
    for sheet in book.worksheets:
        rows = []
        for row in sheet.iter_rows():
            cells = []
            for cell in row:
                value = cell.value
                kind = cell.data_type
                if isinstance(value, datetime.datetime):
                    value = value.isoformat(sep=" ")
                    kind = "d"
                cells.append([kind, value])
            rows.append(cells)
        out["cells"][sheet.title] = rows
    print(json.dumps(out))


if __name__ == "__main__":
    main()
