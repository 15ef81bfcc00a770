#!/usr/bin/env python3
"""Fails when src/ calls something that reads or writes text through the process's locale.

Python sets LC_CTYPE from the environment and a host program may set the rest (LC_NUMERIC,
LC_COLLATE, LC_TIME): under tr_TR.UTF-8 strcasecmp("I", "i") is not 0, and under most European
locales "%f" writes "1,5". Names, headers, paths and numbers of files and protocols must mean the
same everywhere, so the tree uses the ASCII kit of common/text/ascii.h, the numbers of
common/text/text_numbers.h (std::from_chars, std::to_chars) and the C-locale calls of common/text/c_locale.h.

A line fails when it holds one of FORBIDDEN (comments and string contents aside, except for the
printf formats, which are read inside the string), unless ALLOWED lists it with the reason it is
sound. An ALLOWED entry that no longer matches anything fails too."""
import pathlib
import re
import sys

from source_scan import masked, report, sources

# (what is found, why it follows the locale)
FORBIDDEN = [
    (re.compile(r"\b(?:strn?casecmp|strcasestr|wcs(?:n)?casecmp)\s*\("),
     "folds case through the locale: use SameTextAscii or StartsWithTextAscii (common/text/ascii.h)"),
    (re.compile(r"(?<![\w.>])(?:std::)?(?:to(?:w)?(?:lower|upper)|is(?:w)?(?:alpha|alnum|digit|xdigit|space|upper|lower"
                r"|punct|print|graph|cntrl|blank))\s*\("),
     "a character class of the locale: use the ASCII kit of common/text/ascii.h"),
    (re.compile(r"\b(?:std::)?(?:strto(?:d|f|ld)|atof|stod|stof|stold)\s*\("),
     "reads the locale's decimal point: use ParseDouble (common/text/text_numbers.h) or LeadingDouble "
     "(common/text/c_locale.h)"),
    (re.compile(r"\b(?:strcoll|strxfrm|wcscoll|setlocale|localeconv|nl_langinfo|strptime|pcre2_maketables)\s*\("),
     "follows the locale's collation, names or tables"),
    (re.compile(r"(?<![\w.>])fnmatch\s*\("),
     "decodes and folds through the locale: use MaskMatches (common/text/c_locale.h)"),
    (re.compile(r"\bstd::(?:regex|wregex|locale|use_facet|ostringstream|istringstream|stringstream|put_time|get_time)\b"
                r"|#\s*include\s*<(?:regex|locale|sstream|iomanip)>"),
     "iostreams and std::regex follow the global C++ locale"),
    (re.compile(r"""\b(?:s?n?printf|fprintf|vs?n?printf|asprintf|Format)\s*\([^;]*"[^"]*%[-+ #0-9.*]*[fFeEgGaA]"""),
     "printf writes the locale's decimal point: use FormatFixed or FormatDouble (common/text/text_numbers.h)"),
    (re.compile(r"""\bstrftime\s*\([^;]*"[^"]*%[EO]?[aAbBcxXph]"""),
     "strftime writes the locale's names of days and months"),
]

# (file under src/, text found on the line, why it is sound)
ALLOWED = [
    ("common/text/c_locale.cpp", "fnmatch(mask.c_str(), name, flags)", "called under the C locale (CLocaleScope)"),
]


def main(root):
    problems, used = [], set()
    for relative, text in sources(root):
        lines = text.split("\n")
        code = masked(text).split("\n")
        # printf's and strftime's formats are read inside their strings.
        formats = masked(text, keep_strings=True).split("\n")
        for number, line in enumerate(lines, 1):
            for pattern, why in FORBIDDEN:
                read = formats if "printf" in why or "strftime" in why else code
                if not pattern.search(read[number - 1]):
                    continue
                allowed = [entry for entry in ALLOWED if entry[0] == relative and entry[1] in line]
                if allowed:
                    used.update(allowed)
                else:
                    problems.append(f"{relative}:{number}: {line.strip()}\n    {why}")
    for entry in ALLOWED:
        if entry not in used:
            problems.append(f"{entry[0]}: the allowed call {entry[1]!r} is gone; remove it from ALLOWED")
    return report("locale calls", problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
