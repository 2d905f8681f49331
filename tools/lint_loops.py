"""Flags C++ loops that walk a Python list or dict which the function did not make itself.

pybind11's list and dict iterators hand out borrowed items and take the list's length once, when
the loop starts. Python code that the body runs (an item's __str__, __hash__, __eq__, a callback)
may shrink or free the container, and the next step then reads freed memory. So a loop over a
`py::list` or `py::dict` (and an index loop bounded by its size) must walk a private copy:
`list_copy`, `tuple_copy`, `items_of`, `keys_of`, `list_of`, `text_list`, or a list or dict that
the function built itself (default-constructed, or assigned only such copies).

Not flagged, because they cannot go wrong that way: a walk through Python's own iterator protocol
(a `py::object` or `py::handle` range holds each item it hands out, and a list iterator checks
the length at every step), a tuple (it cannot change while it is held), and C++ containers.

The check reads the sources as text: types come from the declarations in the enclosing function
(its parameters included), from struct members, and from the return type of functions defined
anywhere in the tree. What it cannot see it leaves alone. ALLOWED lists the loops that are known
to be fine although the check cannot tell, each with its reason.

    python tools/lint_loops.py [PATH ...]     (default: src; exit status 1 when it flags)
"""
import re
import sys
from pathlib import Path

# Loops that the check flags although they are safe: (file name, the loop's range or bound
# expression as printed) -> why.
ALLOWED = {
    ("command.cpp", "files"): "start_workers walks the lists that discover() made",
    ("tokens.cpp", "os_sets"): "union_of walks the new list of values that values_of() made",
}

MAKERS = r"(?:list_copy|tuple_copy|items_of|keys_of|list_of|text_list|text_set)"
# C-API calls that return a new list of their own.
NEW_LIST_CALLS = r"(?:PySequence_List|PyDict_Items|PyDict_Keys|PyDict_Values|PyList_New|" \
                 r"PyList_GetSlice|PyUnicode_Split|PyUnicode_Splitlines|PyObject_Dir)"
NS = r"(?:(?:kestrun::)?native::|::)?"
PY = r"(?:py|pybind11)::"
TYPED = {"list", "dict"}
# The end of a declaration's type: a pybind11 type (its name) or `auto`.
DECLARED = re.compile(r"(?:const\s+)?(?:" + PY + r"(\w+)|(auto))\s*[&*]*\s*$")


def strip(source):
    """The source with comments and the insides of literals blanked (lines and offsets kept)."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        elif c == "R" and source.startswith('R"', i) and not (i and source[i - 1].isalnum()):
            k = source.find("(", i)
            end = ")" + source[i + 2:k] + '"'
            j = source.find(end, k)
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", source[i + 2:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i and source[i - 1].isalnum()):
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, open_, close):
    """The index just after the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_:
            depth += 1
        elif text[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def split_top(text, sep):
    """`text` split at each `sep` outside brackets; a `:` of a `::` is no separator."""
    parts, depth, last = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            if sep == ":" and ":" in (text[i - 1:i], text[i + 1:i + 2]):
                continue
            parts.append(text[last:i])
            last = i + 1
    parts.append(text[last:])
    return parts


class Function:
    """One function body with its parameter list, and the scope it is defined in."""

    def __init__(self, unit, name, params, start, end, scope):
        self.unit, self.name, self.params = unit, name, params
        self.start, self.end, self.scope = start, end, scope

    def text_before(self, pos):
        return self.params + "){" + self.unit.text[self.start:pos]


class Unit:
    """A source file: its blanked text, its functions and the struct scopes around them."""

    def __init__(self, path):
        self.path = path
        self.text = strip(path.read_text())
        self.functions = []
        self.returns = {}  # function name -> declared return type text
        self._find_functions()

    def line(self, pos):
        return self.text.count("\n", 0, pos) + 1

    def _find_functions(self, start=0, end=None, scope=None):
        text = self.text
        end = len(text) if end is None else end
        i = start
        while i < end:
            c = text[i]
            if c == "{":
                close = matching(text, i, "{", "}")
                head = text[max(text.rfind(";", start, i), text.rfind("}", start, i),
                                text.rfind("{", start, i)) + 1:i]
                if re.search(r"\b(namespace|extern)\b[^()]*$", head):
                    self._find_functions(i + 1, close - 1, scope)
                elif re.search(r"\b(class|struct|union)\s+\w+[^()]*$", head):
                    self._find_functions(i + 1, close - 1, (i + 1, close - 1))
                else:
                    self._add_function(head, i, close, scope)
                i = close
            else:
                i += 1

    def _add_function(self, head, brace, close, scope):
        m = re.search(r"\)\s*(?:const|noexcept|override|mutable|->\s*[\w:<>]+|\s)*$", head)
        if not m:
            return
        text = self.text
        paren = brace - (len(head) - m.start())
        depth, j = 0, paren
        while j >= 0:
            depth += text[j] == ")"
            depth -= text[j] == "("
            if depth == 0:
                break
            j -= 1
        prefix = text[brace - len(head):j]
        name = re.search(r"(\w+)\s*$", prefix)
        fn = Function(self, name.group(1) if name else "", text[j + 1:paren], brace + 1, close - 1,
                      scope)
        self.functions.append(fn)
        returned = re.search(r"([\w:]+(?:<[^()]*>)?)\s*[&*]?\s*(?:[\w:]+::)?\w+\s*$", prefix)
        if name and returned:
            self.returns.setdefault(name.group(1), returned.group(1))

    def function_at(self, pos):
        for fn in self.functions:
            if fn.start <= pos < fn.end:
                return fn
        return None


class Tree:
    """Every source file under the given paths; what one file's loops need of the others."""

    def __init__(self, paths):
        files = []
        for p in map(Path, paths):
            files += sorted(p.rglob("*.[ch]pp")) if p.is_dir() else [p]
        self.units = [Unit(f) for f in files]

    def returns(self, name):
        for unit in self.units:
            if name in unit.returns:
                return unit.returns[name]
        return None

    def functions(self, name):
        return [fn for unit in self.units for fn in unit.functions if fn.name == name]

    def member(self, name, scope=None):
        """(type, what follows the name) of the declaration of a struct member `name`: in the
        struct `scope` of a unit, or anywhere in the tree."""
        pattern = re.compile(r"(?:^|[;{}])\s*(?:const\s+)?" + PY + r"(\w+)\s+(?:\w+\s*,\s*)*" +
                             name + r"\s*([;,={])")
        places = [scope] if scope else [(unit, None) for unit in self.units]
        for unit, span in places:
            m = pattern.search(unit.text, *(span or ()))
            if m and not (span and unit.function_at(m.start())):
                return m.group(1), m.group(2)
        return None


class Checker:
    def __init__(self, tree):
        self.tree = tree
        self.findings = []

    def run(self):
        for unit in self.tree.units:
            for m in re.finditer(r"\bfor\s*\(", unit.text):
                fn = unit.function_at(m.start())
                if fn is None:
                    continue
                open_ = m.end() - 1
                header = unit.text[open_ + 1:matching(unit.text, open_, "(", ")") - 1]
                self.check_loop(unit, fn, m.start(), header)
        return self.findings

    def check_loop(self, unit, fn, pos, header):
        parts = split_top(header, ";")
        if len(parts) == 1:
            pieces = split_top(header, ":")
            if len(pieces) != 2:
                return
            walked = [pieces[1].strip()]
        else:
            walked = self.bounded_by(fn, pos, parts[1])
        for expr in walked:
            if self.kind(fn, pos, expr) in TYPED and not self.private(fn, pos, expr):
                key = (unit.path.name, " ".join(expr.split()))
                if key not in ALLOWED:
                    self.findings.append((unit, pos, expr))

    def bounded_by(self, fn, pos, condition):
        """The containers whose size bounds an index loop's condition."""
        found = re.findall(r"([\w.]+)\.size\(\)|py::len\((\w+)\)|PyList_(?:GET_SIZE|Size)\((\w+)",
                           condition)
        names = [next(g for g in groups if g) for groups in found]
        for bound in re.findall(r"<=?\s*(\w+)\b(?!\s*[.(])", condition):
            init = self.declaration(fn, pos, bound)
            if init and init[1]:
                names += self.bounded_by(fn, pos, init[1])
        return names

    # ---- what an expression is -----------------------------------------------------------

    def declaration(self, fn, pos, name):
        """(type text, initialiser or None, whether it is a parameter) of the last declaration
        of `name` before `pos`."""
        text = fn.text_before(pos)
        best = None
        for m in re.finditer(r"(?:^|[;{}(,])\s*([\w:<>,*& ]*?[\w>&*])\s*(?:&&|&|\*)?\s*\b" + name +
                             r"\b\s*(=|\(|\{|;|,|\)|\[|:(?!:))", text):
            if re.search(r"\b(return|else|new|delete|throw)$", m.group(1)):
                continue
            init = None
            if m.group(2) in "=({":
                init = self.initialiser(text, m.end() - 1, m.group(2))
            best = (m.group(1), init, m.start() < len(fn.params))
        return best

    @staticmethod
    def initialiser(text, at, kind):
        if kind == "=":
            end = at + 1
            depth = 0
            while end < len(text) and not (depth == 0 and text[end] in ";,)"):
                depth += text[end] in "([{"
                depth -= text[end] in ")]}"
                end += 1
            return text[at + 1:end].strip()
        close = matching(text, at, "(" if kind == "(" else "{", ")" if kind == "(" else "}")
        return kind + text[at + 1:close - 1] + (")" if kind == "(" else "}")

    @staticmethod
    def declared_kind(type_text):
        m = DECLARED.search(type_text.strip())
        return (m.group(1) or m.group(2)) if m else "other"

    def kind(self, fn, pos, expr, seen=()):
        """'list' or 'dict' for a typed Python container, 'object' for the iterator protocol,
        'other' for C++ values and what the check cannot tell."""
        expr = expr.strip()
        while expr.startswith("(") and matching(expr, 0, "(", ")") == len(expr):
            expr = expr[1:-1].strip()
        m = re.fullmatch(NS + MAKERS + r"\s*\(.*\)", expr, re.S)
        if m:
            return "dict" if expr.lstrip(":").split("(")[0].endswith("text_set") else "list"
        m = re.match(r"(?:" + PY + r"(?:reinterpret_borrow|reinterpret_steal|cast)|" + NS +
                     r"checked)\s*<\s*" + PY + r"(\w+)\s*>", expr)
        if m:
            return m.group(1)
        m = re.fullmatch(PY + r"(\w+)\s*[({].*[)}]", expr, re.S)
        if m:
            return m.group(1) if m.group(1) in TYPED else "object"
        m = re.fullmatch(r"(\w+)(?:\.(\w+))?", expr)
        if m and m.group(2) is None:
            return self.name_kind(fn, pos, m.group(1), seen)
        if m:
            member = self.tree.member(m.group(2))
            return member[0] if member else "other"
        m = re.fullmatch(r"(\w+)\s*\(.*\)", expr, re.S)
        if m:
            declared = self.tree.returns(m.group(1))
            return self.declared_kind(declared) if declared else "other"
        return "object" if ".attr(" in expr or "[" in expr else "other"

    def name_kind(self, fn, pos, name, seen):
        decl = self.declaration(fn, pos, name)
        if decl is None:
            member = self.tree.member(name, (fn.unit, fn.scope)) if fn.scope else None
            return member[0] if member else "other"
        kind = self.declared_kind(decl[0])
        if kind == "auto" and decl[1] and name not in seen:
            return self.kind(fn, pos, decl[1].lstrip("="), seen + (name,))
        return kind

    # ---- whether it is the function's own --------------------------------------------------

    def private(self, fn, pos, expr, seen=()):
        expr = expr.strip()
        while expr.startswith("(") and matching(expr, 0, "(", ")") == len(expr):
            expr = expr[1:-1].strip()
        if re.fullmatch(NS + MAKERS + r"\s*\(.*\)", expr, re.S):
            return True
        if re.fullmatch(NS + r"checked\s*<\s*" + PY + r"(?:list|dict)\s*>\s*\(\s*" +
                        NEW_LIST_CALLS + r"\b.*\)", expr, re.S):
            return True
        if re.fullmatch(PY + r"(?:list|dict)\s*(?:\(\s*\)|\{\s*\})", expr):
            return True
        m = re.fullmatch(r"(\w+)(?:\.(\w+))?", expr)
        if m and m.group(2):
            return self.member_private(m.group(2), seen)
        if m:
            return self.name_private(fn, pos, m.group(1), seen)
        m = re.fullmatch(r"(\w+)\s*\(.*\)", expr, re.S)
        if m and m.group(1) not in seen:
            bodies = self.tree.functions(m.group(1))
            return bool(bodies) and all(self.returns_private(body, seen + (m.group(1),))
                                        for body in bodies)
        return False

    def returns_private(self, fn, seen):
        text = fn.unit.text
        results = re.findall(r"\breturn\b([^;]*);", text[fn.start:fn.end])
        return bool(results) and all(
            self.private(fn, fn.end, r, seen) for r in results if r.strip())

    def name_private(self, fn, pos, name, seen):
        if name in seen:
            return True
        decl = self.declaration(fn, pos, name)
        if decl is None:
            return fn.scope is not None and self.member_private(name, seen, (fn.unit, fn.scope))
        type_text, init, parameter = decl
        if re.search(r"\b(args|kwargs)$", type_text):
            return True  # made by pybind11 for this call
        if parameter:
            return False  # the caller's
        seen = seen + (name,)
        values = [init.lstrip("=").strip()] if init and not re.fullmatch(r"[({]\s*[)}]", init) \
            else []
        body = fn.unit.text[fn.start:pos]
        values += [v.strip() for v in re.findall(r"(?<![=!<>])\b" + name + r"\s*=(?!=)([^;]*);",
                                                 body)]
        return all(self.private(fn, pos, v, seen) for v in values)

    def member_private(self, name, seen, scope=None):
        member = self.tree.member(name, scope)
        if not member or member[1] not in ";,":
            return False
        for unit in self.tree.units:
            for m in re.finditer(r"\b" + name + r"\s*=(?!=)([^;]*);", unit.text):
                fn = unit.function_at(m.start())
                if fn is None or not self.private(fn, m.start(), m.group(1), seen + (name,)):
                    return False
        return True


def main(argv):
    tree = Tree(argv or ["src"])
    findings = Checker(tree).run()
    for unit, pos, expr in findings:
        print("{}:{}: loop walks a Python list or dict it did not copy: {}".format(
            unit.path, unit.line(pos), " ".join(expr.split())))
    if findings:
        print("Walk a private copy (list_copy, tuple_copy, items_of, keys_of) or a list the "
              "function built; see tools/lint_loops.py.")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
