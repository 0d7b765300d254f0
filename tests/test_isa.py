"""The instruction set variants of the kernels: LIBJOV_ISA chooses one for
the process, a choice that cannot be followed fails the import, and the
variants agree (bit for bit where a kernel leaves out fused multiply-adds)."""

import os

from child_process import run_child

VARIANTS = ["baseline", "avx2", "avx512"]


def in_child(code, isa):
    return run_child(code, env={**os.environ, "LIBJOV_ISA": isa})


def executable():
    return [isa for isa in VARIANTS if in_child("import _libjov", isa).returncode == 0]


def test_a_choice_that_cannot_be_followed_fails_the_import():
    child = in_child("import _libjov", "avx3")
    assert child.returncode != 0
    assert 'LIBJOV_ISA must be one of baseline, avx2, avx512, not "avx3"' in child.stderr
    assert executable()[0] == "baseline"
    for isa in VARIANTS[len(executable()) :]:
        child = in_child("import _libjov", isa)
        assert f"LIBJOV_ISA: this processor does not execute {isa}; it executes" in child.stderr


RESULTS = """
import numpy as np, _libjov
rng = np.random.default_rng(3)
codes = rng.uniform(size=(300, 7)) * (rng.random((300, 7)) < 0.5)
weights = rng.uniform(size=(203, 21))
talks = [rng.normal(size=(n, 5)) for n in (90, 61, 140)]
print(_libjov.accumulate_stanza(codes, 4, 2, False).tobytes().hex())
print(_libjov.accumulate_stanza(codes, 4, 0, False, True).tobytes().hex())
print(_libjov.accumulate_stanza(codes, 3, 1, True).tobytes().hex())
placed = _libjov.node_positions(weights, rng.normal(size=(203, 3)), 3)
print(placed["nodes"].tobytes().hex(), placed["centroids"].tobytes().hex())
print(_libjov.ccd_window(talks, 20, 5)["frob"].tobytes().hex())
"""


def test_variants_agree():
    import numpy as np

    outputs = {}
    for isa in executable():
        child = in_child(RESULTS, isa)
        assert child.returncode == 0, child.stderr
        outputs[isa] = child.stdout.split("\n")
    first = outputs["baseline"]
    for isa, lines in outputs.items():
        assert lines[:3] == first[:3], isa  # accumulation: no fused multiply-adds
        for line, other in zip(lines[3:], first[3:]):
            for a, b in zip(line.split(), other.split()):
                np.testing.assert_allclose(
                    np.frombuffer(bytes.fromhex(a)),
                    np.frombuffer(bytes.fromhex(b)),
                    rtol=1e-10,
                    atol=1e-12,
                )
