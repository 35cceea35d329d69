"""The benchmarks' key-value files: one "key<TAB>value" pair per line."""


def read_pairs(path):
    info = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("\t")
            info[k] = v
    return info
