"""First-order, flow-weighted delay blocks for ASM2d activated-sludge simulations.

Two compiled modules, for CPython 3.12 and 3.13 with NumPy:

velmorad.delay
    DelayBlock: one first-order, mass-based (flow-weighted) delay over the
    56-state ASM2d vector, stepped one call at a time.
velmorad.bank
    DelayBank: many such blocks, in lines of blocks in series, stepped in
    one call through one step or a whole inlet series, on every core, with
    the bits of the same DelayBlock.step calls chained by hand; tanks of
    fixed volume; the state layout and its conversions (flow_weighted,
    concentrations).

and two in Python on top of them:

velmorad.influent
    Influent files read into inlet vectors, by a map of columns to entries
    (the benchmark plants' layout among them), every malformed file refused
    in one line; the inlets of a sweep made of a file.
velmorad.sweep
    Many inlet scenarios through banks, one after the other, on a process
    pool or on a Dask cluster (the sweep extra), checkpointed and resumable
    on any engine, with the same bits on every engine.

Every step is a fixed sequence of double-precision operations, so the same
inputs give the same bits in every run and on every machine.

Example
-------
One block, and a bank of the same block in 300 lines:

>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> from velmorad.delay import DelayBlock
>>> u = np.zeros(56)
>>> u[37], u[9] = 20_000.0, 25.0   # flow (m3/d), a concentration (g/m3)
>>> x0 = u * u[37]                 # the flow-weighted state
>>> x0[37] = u[37]
>>> y = DelayBlock(x0, 0.1).step(u, 1 / 1440)
>>> bank = DelayBank(np.tile(x0, (300, 1)), 0.1)
>>> bank.step(u, 1 / 1440).tobytes() == np.tile(y, (300, 1)).tobytes()
True
"""

__version__ = "0.2.0"
