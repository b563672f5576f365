"""The sweep's inlets and results have fixed bits: the same under every NumPy
this package supports (this file runs under NumPy 2 and 1.x alike) and on
every CPU, since they are made from basic IEEE operations and NumPy's uniform
generator only.  A change of these digests is a change of the sweep's output."""
import hashlib
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import inlet  # noqa: E402
import scenario_sweep as sweep  # noqa: E402

CONFIG = sweep.Config(scenarios=5, blocks=3, days=0.5, seed=11)


def test_inlet_bits():
    u = sweep.inlets_at(sweep.scenario_inlets(CONFIG, 0, 5), 0, CONFIG.steps, CONFIG.dt)
    assert hashlib.sha256(u.tobytes()).hexdigest()[:16] == "39f929607920f0fc"


def test_result_bits():
    done = sweep.run("serial", CONFIG, chunk=2, checkpoint_every=200)
    assert sweep.fingerprint(sweep.results(done)) == "2796e263a1d075bb"


def test_own_cosine_is_a_cosine():
    p = np.linspace(-3.0, 3.0, 60001)
    assert np.max(np.abs(inlet.cos_cycles(p) - np.cos(2.0 * np.pi * p))) < 1e-13
