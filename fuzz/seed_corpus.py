"""Writes seed corpora, corpus/<harness>/<name> beside this file, for
make_seeds.py and make_vhost_seeds.py: each builds its seeds and hands them
here, so that both write and check them the same way."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def seed_corpus_main(corpora, script):
    """Writes corpora ({harness: {name: bytes}}); with --check as the only
    argument, writes nothing and lists the seeds that differ or are
    missing. script names the program that makes them, for the message.
    Returns the exit status: 1 when a seed was stale."""
    check = sys.argv[1:] == ["--check"]
    stale = []
    for harness, seeds in corpora.items():
        folder = os.path.join(HERE, "corpus", harness)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            path = os.path.join(folder, name)
            if check:
                try:
                    with open(path, "rb") as f:
                        if f.read() == data:
                            continue
                except FileNotFoundError:
                    pass
                stale.append(path)
                continue
            with open(path, "wb") as f:
                f.write(data)
    for path in stale:
        print(f"{path}: not what {script} writes; run python3 fuzz/{script}")
    return 1 if stale else 0
