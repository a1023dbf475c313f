"""A seeded random expression DAG that can be built in several algebras.

`build(seed, algebra)` replays the same random choices whatever the algebra,
so `VorAlgebra` (inside `equation(model)`), `CasadiAlgebra` (SX symbols) and
`TextAlgebra` (source text) yield one and the same graph. Choices never depend
on values, only on the seed.

Every operation of the module is used. Arguments of operations with a
restricted domain go through smooth transforms made of the operations
themselves (`positive`, `unit`, `above_one`), and arguments of fast-growing
operations through a bounded squash, so the graph is finite and smooth at
any real point; kinks (abs, sign, max, min, comparisons, select) are only met
on measure-zero sets that random points avoid.
"""
import random

# Symbol names in an order that differs from their bytewise order
# ("a10" < "a9" < "b" < "x" < "y"), so the symbol sorting is exercised too.
NAMES = ("y", "a9", "x", "b", "a10")
# More symbols than the point and direction conversions keep without allocating.
WIDE_NAMES = tuple(f"s{i}" for i in range(20))


def build(seed, algebra, names=NAMES, operations=28, outputs=3):
    rng = random.Random(seed)
    pool = Pool(algebra.var(name) for name in names)
    for _ in range(operations):
        family = rng.choice(FAMILIES)
        pool.append(family(rng, algebra, pool))
    # Nodes no later node uses are added into the outputs, so every node counts.
    results = list(pool[-outputs:])
    first_output = len(pool) - outputs
    for i in range(len(names), first_output):
        if i not in pool.used:
            results[i % outputs] = results[i % outputs] + pool[i]
    return results


class Pool(list):
    """The nodes made so far, with the positions some later node used."""

    used = None

    def __init__(self, items):
        super().__init__(items)
        self.used = set()


# --- transforms: bounded or domain-safe results of any real argument --------

def squash(rng, alg, u):
    """A value in about [-1.6, 1.6]."""
    kind = rng.randrange(5)
    if kind == 0:
        return alg.fn("tanh", u)
    if kind == 1:
        return alg.fn("sin", u)
    if kind == 2:
        return alg.fn("atan", u)
    if kind == 3:
        return alg.fn("erf", u)
    return u / alg.fn("hypot", u, 1.0)


def positive(rng, alg, u):
    """A value in about [0.2, 5]."""
    kind = rng.randrange(4)
    if kind == 0:
        return 1.0 + squash(rng, alg, u) ** 2
    if kind == 1:
        return alg.fn("exp", squash(rng, alg, u))
    if kind == 2:
        return 1.5 + alg.fn("tanh", u)
    return alg.fn("hypot", squash(rng, alg, u), 0.75)


def unit(rng, alg, u):
    """A value in about [-0.9, 0.9]."""
    return rng.choice((0.9, 0.55)) * alg.fn(rng.choice(("tanh", "sin", "erf")), u)


def above_one(rng, alg, u):
    return 1.0 + positive(rng, alg, u)


# Shifts the argument of cbrt and the first of atan2 and hypot off zero, where
# their derivatives are infinite or undefined. Nodes can be zero structurally
# (a false comparison, abs(y) - abs(y)); they never equal -OFFSET.
OFFSET = 0.3173


# --- operation families: each picks its operands and returns one node -------

def pick(rng, pool, count=1):
    """Distinct operands, biased towards recent nodes so the graph gets deep."""
    chosen = []
    while len(chosen) < count:
        index = len(pool) - 1 - min(int(rng.expovariate(0.25)), len(pool) - 1)
        if index not in chosen:
            chosen.append(index)
    pool.used.update(chosen)
    return [pool[i] for i in chosen]


def smooth_unary(rng, alg, pool):
    (u,) = pick(rng, pool)
    name = rng.choice(("sin", "cos", "atan", "tanh", "erf", "asinh", "cbrt", "neg"))
    if name == "neg" and rng.random() < 0.5:
        return -u
    if name == "cbrt":
        return alg.fn(name, u + OFFSET)
    return alg.fn(name, u)


def growing_unary(rng, alg, pool):
    (u,) = pick(rng, pool)
    name = rng.choice(("exp", "sinh", "cosh", "tan"))
    scale = 0.8 if name == "tan" else 1.0
    return alg.fn(name, scale * squash(rng, alg, u))


def domain_unary(rng, alg, pool):
    (u,) = pick(rng, pool)
    name = rng.choice(("log", "log10", "sqrt", "asin", "acos", "atanh", "acosh"))
    if name in ("asin", "acos", "atanh"):
        return alg.fn(name, unit(rng, alg, u))
    if name == "acosh":
        return alg.fn(name, above_one(rng, alg, u))
    return alg.fn(name, positive(rng, alg, u))


def kinked_unary(rng, alg, pool):
    (u,) = pick(rng, pool)
    kind = rng.randrange(3)
    if kind == 0:
        return abs(u)
    if kind == 1:
        return alg.fn("abs", u)
    return alg.fn("sign", u) * pick(rng, pool)[0]


def sum_or_difference(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    kind = rng.randrange(5)
    if kind == 0:
        return u + v
    if kind == 1:
        return u - v
    if kind == 2:
        return alg.fn("add", u, v)
    if kind == 3:
        return rng.choice((1.5, -0.25)) - u
    return u + 0.0 - (-v) * 1.0  # rewrite bait: x + 0, x * 1, -(-x)


def product_or_quotient(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    u, v = squash(rng, alg, u), squash(rng, alg, v)
    kind = rng.randrange(5)
    if kind == 0:
        return u * v
    if kind == 1:
        return alg.fn("mul", u, v)
    if kind == 2:
        return u / positive(rng, alg, v)
    if kind == 3:
        return alg.fn("div", 2.5, positive(rng, alg, v))
    return 0.75 * u / 1.0


def power(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    kind = rng.randrange(5)
    if kind == 0:
        return alg.fn("pow", positive(rng, alg, u), squash(rng, alg, v))
    if kind == 1:
        return positive(rng, alg, u) ** squash(rng, alg, v)
    if kind == 2:
        return squash(rng, alg, u) ** rng.choice((2, 3, 1))
    if kind == 3:
        return positive(rng, alg, u) ** rng.choice((0.5, -1.5))
    return 2.0 ** squash(rng, alg, u)


def angle_or_length(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    return alg.fn(rng.choice(("atan2", "hypot")), u + OFFSET, v)


def extremum(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    return alg.fn(rng.choice(("max", "min")), u, v)


def comparison(rng, alg, pool):
    u, v = pick(rng, pool, 2)
    kind = rng.randrange(6)
    if kind == 0:
        return u < v
    if kind == 1:
        return u <= v
    if kind == 2:
        return u > v
    if kind == 3:
        return u >= v
    if kind == 4:
        return u == v
    return u != v


def choice(rng, alg, pool):
    u, v, w = pick(rng, pool, 3)
    condition = comparison(rng, alg, pool) if rng.random() < 0.75 else w
    return alg.fn("select", condition, u, v)


FAMILIES = (smooth_unary, smooth_unary, growing_unary, domain_unary, domain_unary, kinked_unary,
            sum_or_difference, sum_or_difference, product_or_quotient, product_or_quotient,
            power, angle_or_length, extremum, comparison, choice, choice)


# --- algebras ----------------------------------------------------------------

class VorAlgebra:
    """The module's own expressions; build inside `equation(model)`."""

    def __init__(self, vor):
        self.vor = vor

    def var(self, name):
        return self.vor.var(name)

    def fn(self, name, *args):
        return getattr(self.vor, name)(*args)


class CasadiAlgebra:
    """CasADi SX symbols with the module's scalar meaning."""

    def __init__(self, casadi, names=NAMES):
        ca = self.ca = casadi
        self.symbols = {name: ca.SX.sym(name) for name in names}
        self.functions = {
            "neg": lambda x: -x, "abs": ca.fabs, "add": lambda x, y: x + y,
            "mul": lambda x, y: x * y, "div": lambda x, y: x / y, "pow": lambda x, y: x ** y,
            "max": ca.fmax, "min": ca.fmin,
            # The module's cbrt is the C library's; CasADi has none.
            "cbrt": lambda x: ca.sign(x) * ca.fabs(x) ** (1.0 / 3.0),
            # Taken when the condition is non-zero or NaN (NaN != 0 holds).
            "select": lambda c, t, e: ca.if_else(c != 0, t, e),
        }

    def var(self, name):
        return self.symbols[name]

    def fn(self, name, *args):
        function = self.functions.get(name) or getattr(self.ca, name)
        return function(*args)


class Text:
    """Source text of the grammar, built with the Python operators."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    @staticmethod
    def of(value):
        return str(value) if isinstance(value, Text) else f"({value!r})"

    def _binary(self, other, operator, reflected=False):
        left, right = (other, self) if reflected else (self, other)
        return Text(f"({Text.of(left)} {operator} {Text.of(right)})")

    def __add__(self, other): return self._binary(other, "+")
    def __radd__(self, other): return self._binary(other, "+", True)
    def __sub__(self, other): return self._binary(other, "-")
    def __rsub__(self, other): return self._binary(other, "-", True)
    def __mul__(self, other): return self._binary(other, "*")
    def __rmul__(self, other): return self._binary(other, "*", True)
    def __truediv__(self, other): return self._binary(other, "/")
    def __rtruediv__(self, other): return self._binary(other, "/", True)
    def __pow__(self, other): return self._binary(other, "**")
    def __rpow__(self, other): return self._binary(other, "**", True)
    def __lt__(self, other): return self._binary(other, "<")
    def __le__(self, other): return self._binary(other, "<=")
    def __gt__(self, other): return self._binary(other, ">")
    def __ge__(self, other): return self._binary(other, ">=")
    def __eq__(self, other): return self._binary(other, "==")
    def __ne__(self, other): return self._binary(other, "!=")
    def __neg__(self): return Text(f"(-{self.text})")
    def __abs__(self): return Text(f"abs({self.text})")

    __hash__ = None


class TextAlgebra:
    def var(self, name):
        return Text(name)

    def fn(self, name, *args):
        return Text(f"{name}({', '.join(Text.of(arg) for arg in args)})")
