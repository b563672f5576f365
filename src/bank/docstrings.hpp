// The documentation of velmorad.bank: the module, DelayBank, its methods
// and properties, in the numpydoc layout that help() shows and the API
// reference renders.
//
// Each callable's text begins with its signature, "name(...)\n--\n\n": the
// interpreter takes that line off for __doc__ and gives it to
// inspect.signature as __text_signature__.  The signature must be what the
// argument parsing of the call accepts, and the stub (velmorad/bank.pyi)
// must say the same; tests/test_typing.py compares them.  A method's first
// parameter is written "$self" (a class method's "$type") with no "/"
// after it: the "$" alone makes it positional-only for inspect, and
// numpydoc, which takes "$self, " off the signature it renders, would
// leave the "/" in front of the parameters.
//
// The examples are doctests that the suite runs (tests/test_docstrings.py),
// and every exception a Raises section names has a case there that raises
// it.  Write the examples for every NumPy the package supports: no NumPy
// scalar reprs, which differ between 1.x and 2.
//
// Included by bank_module.cpp alone.
#pragma once

namespace velmorad::bank::docs {

// A module has no signature, so the text starts at its summary line. In the example the four time
// constants have shape (4,), which broadcast_T repeats over the 300 lines: the bank holds 300 * 4
// = 1200 time constants and 1200 * 56 = 67200 state entries. The last line is what bank_repr
// formats, with 'euler' there because parse_method takes an omitted method so; a change to that
// format has to be made here and in the other examples that show a bank.
inline constexpr char module[] = R"doc(Many first-order delay blocks, stepped in lines and series in one call.

Each block follows the rules of :class:`velmorad.delay.DelayBlock`: a
first-order, flow-weighted (mass-based) delay over the 56-state ASM2d
vector.  :class:`DelayBank` holds S independent lines of B blocks in
series and steps them all in one call, one step
(:meth:`DelayBank.step`) or a whole inlet series (:meth:`DelayBank.run`),
with the lines split over threads on every core.  With its default
method every state and every outlet has the bits of the same
:meth:`velmorad.delay.DelayBlock.step` calls chained by hand, for any
input, thread count and memory layout.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> bank = DelayBank(np.zeros((300, 4, 56)), [0.05, 0.1, 0.1, 0.2])
>>> bank
DelayBank(lines=300, blocks=4, method='euler')
)doc";

// T and volume both default to None in the signature, yet bank_new raises TypeError when both are
// left out; a signature cannot say that, so the parameter texts must. In the example u * u[37]
// weights entry 9 to 25 * 20000 = 500000, but also squares the flow to 4e8, which is why the next
// line sets x0[37] back to 20000. The outlet is then 500000 / 20000 = 25 again. np.tile adds the
// line and block axes, giving (1, 4, 56); a plain (4, 56) would mean four lines of one block.
inline constexpr char bank[] = R"doc(DelayBank(x0, T=None, method='euler', volume=None)
--

S independent lines of B delay blocks in series, stepped together.

Within a step, the outlet of block b of a line is the inlet of block
b + 1 of the same line.  Each block steps as a
:class:`velmorad.delay.DelayBlock` would, with its own state and time
constant, held in the bank's storage.

Parameters
----------
x0 : numpy.ndarray
    The flow-weighted initial states, in the form of the ``XINITTIME``
    of :class:`velmorad.delay.DelayBlock`: shape (S, B, 56), or (S, 56)
    for one block a line, or (56,) for a single block.  Anything that
    NumPy casts safely to float64 is taken, in any memory layout, and
    copied.
T : float or numpy.ndarray, optional
    The time constants in days, broadcast to shape (S, B) and copied.
    Give ``T`` or ``volume``, not both.
method : {'euler', 'exponential', 'linear'}, optional
    How a block advances.  ``'euler'`` (the default): the explicit step
    of :meth:`velmorad.delay.DelayBlock.step`, with its bits.
    ``'exponential'``: the exact solution for an inlet held over the
    step, which neither oscillates nor diverges at a step far longer
    than ``T``.  ``'linear'``: the exact solution for an inlet whose
    flow and entries go linearly from the step before to this one, as a
    plant's influent samples are meant (second order in ``dt``; see
    :attr:`last_inlet`).
volume : float or numpy.ndarray, optional
    Tank volumes (flow units times days) in place of ``T``, broadcast to
    (S, B) and copied: continuously stirred tanks of fixed volume, whose
    outflow is their inflow and whose entries solve ``V dc/dt = Q (C -
    c)`` (see :attr:`volume`).

Raises
------
TypeError
    If ``x0``, ``T`` or ``volume`` is a string or bytes, or an array whose
    dtype does not cast safely to float64; if neither or both of ``T``
    and ``volume`` are given; if ``method`` is not a string.
ValueError
    If ``x0`` has none of the three shapes or no block a line (B = 0),
    if ``T`` does not broadcast to (S, B), if ``method`` names neither
    method, or if ``x0`` or ``T`` shares memory with a bank that another
    call is stepping.

See Also
--------
velmorad.delay.DelayBlock : One block, stepped one call at a time.

Notes
-----
With ``method='euler'`` every state and every outlet has the bits of
the same :meth:`velmorad.delay.DelayBlock.step` calls chained by hand,
for any input, thread count and memory layout.  With
``method='exponential'`` the state of a block becomes
``g + (x - g) * exp(-dt / T)`` for the flow-weighted target ``g`` of its
inlet, with the cleaning rules of the Euler step and an exponential of
fixed double operations: the same bits on every machine too; with
``method='linear'`` likewise, and a constant inlet gives the bits of
the exponential method.

A bank pickles at every protocol (under protocol 5 its states and time
constants go out of band) as ``DelayBank(x, T, method)``, a bank of
tanks as ``DelayBank(x, None, method, volume)``, and
``copy.copy`` and ``copy.deepcopy`` give independent banks.

Examples
--------
A plant line of four tanks in series, started full of its inlet:

>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> u = np.zeros(56)
>>> u[37], u[9] = 20_000.0, 25.0   # flow (m3/d), a concentration (g/m3)
>>> x0 = u * u[37]                 # the flow-weighted state
>>> x0[37] = u[37]
>>> line = DelayBank(np.tile(x0, (1, 4, 1)), [0.05, 0.1, 0.1, 0.2])
>>> line
DelayBank(lines=1, blocks=4, method='euler')
>>> line.shape
(1, 4)
>>> y = line.step(u, 1 / 1440)     # one minute
>>> y[0, [9, 37]]
array([   25., 20000.])
)doc";

// The star makes out, every_block and threads keyword-only. The example's dt of 1 / 1440 day is
// one minute, against a smallest T of 0.05 day = 72 minutes, so the rule dt <= T holds and no
// warning disturbs the output. By the thresholds in the text, a step of 300 lines of 4 blocks is
// 1200 block-steps, below 2000, and on one thread keeps the lock. The last comparison uses tobytes
// because == would take -0.0 for 0.0; the [0] picks the single line out of a (1, 56) result.
inline constexpr char step[] =
    R"doc(step($self, u, dt, *, out=None, every_block=False, threads=None)
--

Advance every line by one step of ``dt`` days.

Parameters
----------
u : numpy.ndarray
    The inlets, per unit of flow: shape (S, 56), one for each line, or
    (56,), the same for every line.  Anything that NumPy casts safely
    to float64 is taken, in any memory layout.
dt : float or numpy.ndarray
    The step length in days: a number, or shape (S,), one for each line.
out : numpy.ndarray, optional
    Where to write the outlets: a writable, C-contiguous float64 array
    of exactly the shape of the result (it may be unaligned), which is
    returned.  It must not share memory with the bank's storage;
    where it shares memory with ``u`` or ``dt``, those are read from
    copies, so the result is that of separate arrays.
every_block : bool, optional
    Return the outlet of every block, not only that of each line's last
    block.
threads : int or None, optional
    The number of threads, from 1 to 1024 (no more are used than there
    are lines, or CPUs that the process may use).  None (the default) chooses from the work: about one
    thread for each 2000 block-steps of the call, at most one for each
    line and each CPU the process may use.  The count never changes a
    bit.

Returns
-------
numpy.ndarray
    The outlets, per unit of flow, float64: shape (S, 56) for the last
    block of each line, or (S, B, 56) for every block with
    ``every_block=True``.  ``out`` itself if it was given.

Raises
------
TypeError
    If ``u`` or ``dt`` is a string, bytes or None, or an array whose
    dtype does not cast safely to float64; if ``out`` is neither None
    nor a ``numpy.ndarray``, or its dtype is not float64; if
    ``threads`` is neither None nor an integer.
ValueError
    If ``u``, ``dt`` or ``out`` has the wrong shape (the message names
    the shape expected and the shape given); if ``out`` is read-only,
    not C-contiguous, shares memory with the bank's ``x`` or ``T`` or
    belongs to an owner that could free it during the call (``ctypes``,
    ``mmap``); if ``threads`` is below 1 or above 1024; if ``every`` is
    below 1 or ``entries`` holds no index, more than 56, a repeated one or
    one outside 0 to 55; if an array shares memory with what another call
    writes, or ``out`` with what another call reads.
OverflowError
    If ``threads`` is an integer too large for the machine's index type.
RuntimeError
    If another call, on another thread, is stepping this bank or uses its
    storage.

Warns
-----
RuntimeWarning
    Once per bank, under ``method='euler'``, when ``dt`` exceeds a
    block's effective time constant (the rule ``dt <= T``), naming
    ``method="exponential"``; as for :meth:`run`.

See Also
--------
run : Many steps of an inlet series in one call.
velmorad.delay.DelayBlock.step : One step of one block.

Notes
-----
Block 0 of line s takes ``u[s]`` (or ``u``) as its inlet, every later
block the outlet of the block before it in the same step.  A call that
raises leaves the bank as it was.

The call releases the interpreter lock while it steps, once it has at
least 2000 block-steps or more than one thread; meanwhile it holds its
arrays, so NumPy refuses to resize them.  Memory that no NumPy array
owns and whose owner could free it meanwhile (a ``ctypes`` buffer, an
``mmap``) cannot be held: such inputs are read from copies, and such an
``out`` is refused.

Examples
--------
Three lines of two blocks, started empty, each with its own inlet flow:

>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> bank = DelayBank(np.zeros((3, 2, 56)), [0.05, 0.1])
>>> u = np.zeros((3, 56))
>>> u[:, 37] = [1_000.0, 2_000.0, 4_000.0]
>>> bank.step(u, 1 / 1440).shape
(3, 56)
>>> bank.step(u, 1 / 1440, every_block=True).shape
(3, 2, 56)

The same step as two chained :class:`~velmorad.delay.DelayBlock` calls:

>>> from velmorad.delay import DelayBlock
>>> line = DelayBank(np.zeros((1, 2, 56)), [0.05, 0.1])
>>> blocks = [DelayBlock(np.zeros(56), T) for T in (0.05, 0.1)]
>>> y = u[2]
>>> for block in blocks:
...     y = block.step(y, 1 / 1440)
>>> line.step(u[2], 1 / 1440)[0].tobytes() == y.tobytes()
True
)doc";

// With every=60 and K = 1440 there are 1440 // 60 = 24 rows, the first from step 59, hence
// out[59::60] in the last example. K = 130 would keep steps 59 and 119 and still compute the last
// ten; K below every keeps no row. Rows 59, 359 and 1439 are the outlets after 60, 360 and 1440
// minutes, since rows count from 0. The banks again and hourly are built afresh because the first
// run has moved its bank's states on. When an interrupted run is resumed at U[k:], a dt given for
// each step has to be cut to dt[k:] too.
inline constexpr char run[] =
    R"doc(run($self, U, dt, *, out=None, every_block=False, threads=None, every=1, entries=None)
--

Advance every line through the K steps of an inlet series.

The same as K calls of :meth:`step`, one for each row of ``U``, with
the same bits, without a Python call between the steps and without an
allocation for each step (with ``out`` given, none at all).

Parameters
----------
U : numpy.ndarray
    The inlets, per unit of flow: shape (K, S, 56), one for each step
    and line, or (K, 56), the same for every line.  Anything that NumPy
    casts safely to float64 is taken, in any memory layout.
dt : float or numpy.ndarray
    The step lengths in days: a number, or shape (K,), one for each
    step, or (K, S), one for each step and line.
out : numpy.ndarray, optional
    Where to write the outlets, as for :meth:`step`: a writable,
    C-contiguous float64 array of exactly the shape of the result, which
    is returned.
every_block : bool, optional
    Return the outlets of every block, not only those of each line's
    last block.
threads : int or None, optional
    The number of threads, from 1 to 1024, or None (the default) to
    choose from the work, as for :meth:`step`.  The count never changes
    a bit.
every : int, optional
    Keep the outlets of every ``every``-th step only (default 1, all):
    steps ``every - 1, 2 * every - 1, ...``, that is the rows
    ``full[every - 1::every]`` of the full output, ``K // every`` rows.
    Every step is computed all the same: the states and the kept rows
    have the bits of ``every=1``.
entries : sequence of int, optional
    Keep only these entries of each outlet, in this order (from 1 to 56
    distinct indices from 0 to 55); None (the default) keeps all 56.

Returns
-------
numpy.ndarray
    The outlets, per unit of flow, float64: shape (K', S, E), or
    (K', S, B, E) with ``every_block=True``, where ``K' = K // every``
    and E is the number of ``entries`` (56 by default).  ``out`` itself
    if it was given.

Raises
------
TypeError
    If ``U`` or ``dt`` is a string, bytes or None, or an array whose
    dtype does not cast safely to float64; if ``out`` is neither None
    nor a ``numpy.ndarray``, or its dtype is not float64; if
    ``threads`` is neither None nor an integer.
ValueError
    If ``U``, ``dt`` or ``out`` has the wrong shape (the message names
    the shape expected and the shape given); if ``out`` is read-only,
    not C-contiguous, shares memory with the bank's ``x`` or ``T`` or
    belongs to an owner that could free it during the call (``ctypes``,
    ``mmap``); if ``threads`` is below 1 or above 1024; if an array shares
    memory with what another call writes, or ``out`` with what another
    call reads.
OverflowError
    If ``threads`` is an integer too large for the machine's index type.
RuntimeError
    If another call, on another thread, is stepping this bank.
KeyboardInterrupt
    On Ctrl-C during the run (or whatever a signal handler raises then):
    the run stops between two steps, within a tenth of a second.  Every
    line then holds its state after the same k steps, ``out[:k]`` their
    outlets, and the exception carries the note "DelayBank.run:
    interrupted after k of K steps", so ``run(U[k:], ...)`` goes on.

Warns
-----
RuntimeWarning
    Once per bank, under ``method='euler'``, when a step's ``dt`` exceeds
    a block's effective time constant (the rule ``dt <= T``: beyond it the
    explicit step overshoots its target, beyond ``2 T`` it grows), naming
    ``method="exponential"``.  With fixed ``T`` it is given before
    any step: a warnings filter that turns it into an exception leaves
    the bank untouched.  For tanks of fixed volume ``T = V / Q`` is known
    only step by step: the warning follows the call, whose steps are
    done.

See Also
--------
step : One step.

Notes
-----
A long run goes in slices of whole steps and checks for signals
between them; the slices, like the threads, never change a bit.

Examples
--------
One day in 1-minute steps through two lines of three tanks, full at
25 g/m3 when the inlet falls to 5 g/m3, with the outlets written into
one array that the next day can reuse:

>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> x0 = np.zeros(56)
>>> x0[37], x0[9] = 20_000.0, 25.0 * 20_000.0   # flow, mass flow
>>> bank = DelayBank(np.tile(x0, (2, 3, 1)), [0.05, 0.1, 0.2])
>>> U = np.zeros((1440, 56))
>>> U[:, 37], U[:, 9] = 20_000.0, 5.0
>>> out = np.empty((1440, 2, 56))
>>> bank.run(U, 1 / 1440, out=out) is out
True
>>> out[[59, 359, 1439], 0, 9].round(2)       # after 1 h, 6 h, a day
array([24.82, 16.97,  5.35])

A run is the same as its steps, bit for bit:

>>> again = DelayBank(np.tile(x0, (2, 3, 1)), [0.05, 0.1, 0.2])
>>> steps = np.stack([again.step(u, 1 / 1440) for u in U])
>>> steps.tobytes() == out.tobytes()
True

Only the hourly outlets of two entries, the same bits as the full
output's rows:

>>> hourly = DelayBank(np.tile(x0, (2, 3, 1)), [0.05, 0.1, 0.2])
>>> kept = hourly.run(U, 1 / 1440, every=60, entries=[9, 37])
>>> kept.shape
(24, 2, 2)
>>> kept.tobytes() == out[59::60][:, :, [9, 37]].tobytes()
True
)doc";

// No lines give (0, 1) because there is no first line to tell B, and 1 is the least that
// bank_shape accepts. With volume the blocks' time constants have no place, since a bank is made
// from T or from volumes, not both. The example builds new blocks for each line inside the outer
// comprehension; repeating one inner list would put the same block objects in every line. In the
// printed array NumPy pads 0.1 to the width of 0.05, so the space before each bracket belongs to
// the expected output.
inline constexpr char from_blocks[] = R"doc(from_blocks($type, blocks, method='euler', *, volume=None)
--

A bank with the states and time constants of S lines of B blocks.

Parameters
----------
blocks : sequence of sequence of velmorad.delay.DelayBlock
    The lines, S sequences of B blocks each (instances of subclasses
    too), read through their pickle state; the blocks are not changed.
    No lines give the empty bank of shape (0, 1).
method : {'euler', 'exponential', 'linear'}, optional
    The method of the bank, as for :class:`DelayBank`.
volume : float or numpy.ndarray, optional
    Tank volumes, broadcast to (S, B): a bank of tanks of fixed volume
    with the blocks' states (their time constants are not kept; see
    :class:`DelayBank`).

Returns
-------
velmorad.bank.DelayBank
    A new bank of shape (S, B).

Raises
------
TypeError
    If ``blocks`` or one of its lines is not iterable, if an element of
    a line is not a :class:`~velmorad.delay.DelayBlock`, or if
    ``method`` is not a string.
ValueError
    If a line has no blocks, or not as many as the first line; if a
    block has no state (it was never initialised); if ``method`` names
    neither method; if a block's state shares memory with a bank that
    another call is stepping.

See Also
--------
to_blocks : The way back.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> from velmorad.delay import DelayBlock
>>> lines = [[DelayBlock(np.zeros(56), T) for T in (0.05, 0.1)]
...          for _ in range(3)]
>>> bank = DelayBank.from_blocks(lines)
>>> bank.shape
(3, 2)
>>> bank.T
array([[0.05, 0.1 ],
       [0.05, 0.1 ],
       [0.05, 0.1 ]])
)doc";

// The method does not travel with the blocks: from_blocks falls back to 'euler', so a bank of
// another method needs from_blocks(lines, method=bank.method) on the way back. Nor does B survive
// when there are no lines: a (0, 4) bank gives an empty list, from which from_blocks makes shape
// (0, 1). The example compares the states through tobytes, bit for bit, and reads the lengths of
// the outer and first inner list, which are S = 3 and B = 2.
inline constexpr char to_blocks[] = R"doc(to_blocks($self)
--

The bank as S lists of B new blocks with its states and time constants.

Returns
-------
list of list of velmorad.delay.DelayBlock
    S lists of B new blocks; stepping them gives the bits of the bank
    with ``method='euler'``.

Raises
------
RuntimeError
    If another call, on another thread, is stepping this bank.

See Also
--------
from_blocks : The way there.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> bank = DelayBank(np.zeros((3, 2, 56)), [0.05, 0.1])
>>> lines = bank.to_blocks()
>>> len(lines), len(lines[0])
(3, 2)
>>> DelayBank.from_blocks(lines).x.tobytes() == bank.x.tobytes()
True
)doc";

// The tuple follows the positional order of bank_new, and tanks need None in the place of T
// because the constructor refuses T and volume together. T must then go in the state: the
// constructor would make it anew from each volume over the flow in its block's state, while the
// pickled T comes from the inlet flow of the latest step, and the two flows can differ. The last
// inlet goes there as well, since new_bank marks it unknown and the next linear step would hold
// its inlet instead of starting from the old one.
inline constexpr char reduce[] = R"doc(__reduce__($self)
--

The pickle of the bank: ``DelayBank(x, T, method)``; for tanks of fixed
volume ``DelayBank(x, None, method, volume)``, with ``T`` in the state
that :meth:`__setstate__` puts back, and so for a linear bank its
:attr:`last_inlet`, when it knows it.

Raises
------
RuntimeError
    If another call, on another thread, is stepping this bank.
)doc";

// The slash comes after state and makes it positional-only, as pickle passes it. The call comes
// second: pickle first builds the bank from the tuple of __reduce__, so the lines and blocks are
// already fixed and the arrays have to fit them, (3, 2) for T and (3, 56) for last_inlet in a bank
// of three lines of two blocks. The T put back replaces the one the constructor has just derived
// from the volumes, so the order of the two cannot be turned round.
inline constexpr char setstate[] = R"doc(__setstate__($self, state, /)
--

Puts back the state of a pickle, a dict: ``"T"``, an (S, B) float64
array copied into the bank's :attr:`T` (tanks of fixed volume), and
``"last_inlet"``, an (S, 56) array copied into :attr:`last_inlet`
(``method="linear"``), each optional.

Raises
------
TypeError
    If ``state`` is not a dict, or an array does not convert safely to
    float64.
ValueError
    If an array has the wrong shape, or the bank keeps no such array.
RuntimeError
    If another call, on another thread, is stepping this bank or uses its
    storage.
)doc";

inline constexpr char x[] = R"doc(The states, a writable (S, B, 56) float64 view.

They are the bank's own storage, flow-weighted as the ``x0`` they were
made from.  Each read gives a new view of the same memory; it keeps the
bank alive, and what is written into it is what the next call steps
from.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> bank = DelayBank(np.zeros((3, 2, 56)), 0.1)
>>> bank.x.shape
(3, 2, 56)
>>> bank.x[0, 0, 37] = 500.0    # a flow in the first block of line 0
>>> float(bank.x[0, 0, 37])
500.0
)doc";

// The constructor writes a broadcast T out in full, six values for the (3, 2) bank here, so each
// block has its own and a write to one line leaves the others alone. The slice [:, 0] sets the
// first block of all three lines. In a bank of tanks a value written here lasts only until the
// next step puts V / Q over it; to change such a tank for good, write its volume instead.
inline constexpr char T[] = R"doc(The time constants in days, a writable (S, B) float64 view.

They are the bank's own storage.  Each read gives a new view of the
same memory; it keeps the bank alive, and what is written into it is
what the next call steps with.  In a bank of tanks of fixed volume
(see :attr:`volume`) each step writes ``V / Q`` there, so it holds the
time constants of the latest step.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> bank = DelayBank(np.zeros((3, 2, 56)), [0.05, 0.1])
>>> bank.T[:, 0] = 0.04
>>> bank.T
array([[0.04, 0.1 ],
       [0.04, 0.1 ],
       [0.04, 0.1 ]])
)doc";

// The names are those of method_name, and parse_method takes each of them, so one bank's method
// can be passed to make another. The method is fixed into the storage when the bank is made:
// new_bank allocates last_inlet for 'linear' alone. Another method would need a case in
// method_name, a branch and the error message in parse_method, and a place in the lists of names
// in these texts. The example's output keeps its quotes because the value is a str.
inline constexpr char method[] = R"doc(The method of the bank: 'euler', 'exponential' or 'linear'.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> DelayBank(np.zeros(56), 0.1, method="exponential").method
'exponential'
)doc";

// bank_shape reads a missing axis as 1: (56,) gives (1, 1), as the second example shows, and (4,
// 56) gives (4, 1), four lines of one block. One line of four blocks has to be given as (1, 4,
// 56). S may be 0 but B is at least 1. The number 0.1 broadcasts with both strides 0, so in the
// first example it fills all 1200 time constants.
inline constexpr char shape[] = R"doc(The bank's shape (S, B): its number of lines and of blocks a line.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> DelayBank(np.zeros((300, 4, 56)), 0.1).shape
(300, 4)
>>> DelayBank(np.zeros(56), 0.1).shape
(1, 1)
)doc";

// In the example the first block holds 2 * 100 = 200 at the weighted entries, 100 at index 37 and
// the unweighted 2 at index 38. Its outlet is 200 / 100 = 2 again, so all four blocks get the same
// state. The shape is given there because a single u with a number for T would make a (1, 1) bank;
// T of shape (4,) would give (1, 4), and u of shape (3, 56) with T = 0.1 gives (3, 1). before must
// be a copy, since bank.x is a view that the step would change too.
inline constexpr char steady[] = R"doc(steady($type, u, T=None, *, shape=None, method='euler', volume=None)
--

A bank at rest with the inlet u.

Each line's first block holds ``flow_weighted(u)``, and each further
block the flow-weighted form of the outlet of the block before it: the
state a block takes by an immediate update with its steady inlet.  A
step with the inlet u then keeps every state, to the bit, wherever the
products ``Q * c[i]`` stay within 1e20 and no entry is -0.0.

Parameters
----------
u : numpy.ndarray
    The inlet of each line, shape (S, 56), or (56,) for every line, in
    concentrations (flow at index 37).
T : float or numpy.ndarray, optional
    Time constants in days, broadcast to (S, B), as for
    :class:`DelayBank`.
shape : tuple of int, optional
    (S, B).  By default S is u's line count (or T's, for a single u) and
    B the last extent of T (or of volume), 1 for a number.
method : {'euler', 'exponential', 'linear'}, optional
    As for :class:`DelayBank`; a linear bank knows its lines' last inlet,
    ``u``.
volume : float or numpy.ndarray, optional
    Tank volumes in place of T, as for :class:`DelayBank`.

Returns
-------
velmorad.bank.DelayBank
    A new bank of shape (S, B).

Raises
------
ValueError
    If u's shape is not (S, 56) or (56,), disagrees with ``shape``, or the
    bank's own checks refuse T or volume.
TypeError
    If neither or both of T and volume are given.

See Also
--------
flow_weighted : The state an inlet gives.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank, flow_weighted
>>> u = np.full(56, 2.0); u[37] = 100.0
>>> bank = DelayBank.steady(u, T=0.1, shape=(3, 4))
>>> bank.shape
(3, 4)
>>> bool((bank.x[:, 0] == flow_weighted(u)).all())
True
>>> before = bank.x.copy()
>>> _ = bank.step(u, 0.01)
>>> bool((bank.x == before).all())
True
)doc";

// Before any step the example has T = 10 / 100 = 0.1 and 20 / 100 = 0.2, from the flow of 100 in
// each state. The inlet then brings 200, and the first tank's T becomes 10 / 200 = 0.05. Only T[0,
// 0] is shown because the second tank takes the first one's outlet, whose flow has barely begun to
// move from 100 towards 200. None stands for the null V that new_bank leaves in a bank made with
// T; print is needed since a bare None shows nothing at the prompt.
inline constexpr char volume[] = R"doc(The tank volumes, a writable (S, B) float64 view, or None for fixed time constants.

A bank made with ``volume=V`` steps each block with ``T = V / Q``, ``Q``
the block's inlet flow at that step, cleaned and floored as the kernel
does; its :attr:`T` then holds the time constants of the latest step
(before the first, each volume over its state's flow).

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> x0 = np.zeros(56); x0[37] = 100.0           # a flow of 100 m3/d
>>> tanks = DelayBank(np.tile(x0, (1, 2, 1)), volume=[10.0, 20.0])
>>> tanks.T                                     # V / Q
array([[0.1, 0.2]])
>>> u = np.zeros(56); u[37] = 200.0
>>> _ = tanks.step(u, 0.001)
>>> float(tanks.T[0, 0])                        # V / Q of this step's inlet
0.05
>>> print(DelayBank(x0, 0.1).volume)
None
)doc";

// None has two sources: the other methods have no such array, while a linear bank has one from the
// start but marks it unknown until a step or bank_steady fills it. The last example shows the
// second case, as x and T alone say nothing of the inlet that led to them. What the value changes:
// with 2.0 kept and 4.0 given, a linear step takes the entry from 2.0 to 4.0 across dt, at a mean
// of 3.0, where the other methods hold 4.0 throughout.
inline constexpr char last_inlet[] = R"doc(Each line's inlet of its latest step, a writable (S, 56) float64 view, or None.

Under ``method="linear"`` a step takes each line's inlet from its value
at the step before to the one given, so the bank keeps the last one it
was given; a bank made from states alone (``DelayBank(x0, ...)``,
:meth:`from_blocks`) knows none until its first step, which then holds
its inlet.  :meth:`steady` knows it: ``u``.  None under the other
methods, which hold the inlet over each step.

Examples
--------
>>> import numpy as np
>>> from velmorad.bank import DelayBank
>>> u = np.zeros(56); u[37] = 1000.0; u[9] = 2.0
>>> bank = DelayBank.steady(u, 0.1, method="linear")
>>> float(bank.last_inlet[0, 9])
2.0
>>> print(DelayBank(bank.x, bank.T, method="linear").last_inlet)
None
)doc";

// An entry out of range becomes 0 and is not clipped to the nearer bound: -3 and 1e21 both give 0,
// and a flow of 0 or below gives 1e-6. Products are left alone, so two values at the bound make
// 1e40. The star matches the "$" in the parse format of module_flow_weighted. The example's round
// trip is exact because 2 * 100 / 100 loses nothing; other values may come back with a different
// last bit. These are plain literals, so each line of text needs its own newline escape.
inline constexpr char flow_weighted[] =
    "flow_weighted(u, *, out=None)\n--\n\n"
    "The flow-weighted state of the inlet u, as the kernel forms it.\n\n"
    "With Q = u[37] kept within [1e-6, 1e20] (else 1e-6) and each entry\n"
    "cleaned to [0, 1e20] (else 0): ``x[i] = Q * c[i]``, ``x[37] = Q`` and\n"
    "``x[38] = c[38]``, the carried value, unweighted.  These are the bits of\n"
    "the target of every update, which a block takes as its state by an\n"
    "immediate update (T <= 1e-6); products above 1e20 stay as they are.\n\n"
    "Parameters\n"
    "----------\n"
    "u : array_like of float64, shape (..., 56)\n"
    "    Inlets in concentrations, flow at index 37; any leading axes.\n"
    "out : numpy.ndarray of float64, shape of u, optional\n"
    "    C-contiguous array to write; may be u itself.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of float64, shape of u\n"
    "    out, or a new array.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If u's last axis is not 56, or out is not a writable C-contiguous\n"
    "    array of u's shape.\n"
    "TypeError\n"
    "    If u is not safely castable to float64, or out not float64.\n\n"
    "See Also\n"
    "--------\n"
    "concentrations : the inverse, the outlet a state gives.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import FLOW_INDEX, concentrations, flow_weighted\n"
    ">>> u = np.full(56, 2.0); u[FLOW_INDEX] = 100.0\n"
    ">>> x = flow_weighted(u)\n"
    ">>> float(x[0]), float(x[37]), float(x[38])\n"
    "(200.0, 100.0, 2.0)\n"
    ">>> bool((concentrations(x) == u).all())\n"
    "True";

// In the example 100 / 50 = 2 in both rows. The lower bound here is 1e-10, where flow_weighted has
// 0, so the two are not inverse for traces: a concentration of 1e-12 at a flow of 10 is held as
// 1e-11 and comes back as 0. The flow's own floor keeps the division finite, at most 1e20 / 1e-6 =
// 1e26. bank_steady uses this rule between blocks, to turn one block's state into the next one's
// inlet. tolist gives Python floats, whose printed form does not depend on NumPy.
inline constexpr char concentrations[] =
    "concentrations(x, *, out=None)\n--\n\n"
    "The outlet the kernel writes for the flow-weighted state x.\n\n"
    "With Qo = x[37] kept within [1e-6, 1e20] (else 1e-6) and each entry\n"
    "cleaned to [1e-10, 1e20] (else 0): ``y[i] = s[i] / Qo``, ``y[37] = Qo`` and\n"
    "``y[38] = s[38]``.  These are the bits of the outlet of a step whose new\n"
    "state is x; every entry is finite and not negative.\n\n"
    "Parameters\n"
    "----------\n"
    "x : array_like of float64, shape (..., 56)\n"
    "    Flow-weighted states; any leading axes.\n"
    "out : numpy.ndarray of float64, shape of x, optional\n"
    "    C-contiguous array to write; may be x itself.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray of float64, shape of x\n"
    "    out, or a new array.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x's last axis is not 56, or out is not a writable C-contiguous\n"
    "    array of x's shape.\n"
    "TypeError\n"
    "    If x is not safely castable to float64, or out not float64.\n\n"
    "See Also\n"
    "--------\n"
    "flow_weighted : the state an inlet gives.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from velmorad.bank import concentrations\n"
    ">>> x = np.zeros((2, 56)); x[:, 37] = 50.0; x[:, 0] = 100.0\n"
    ">>> concentrations(x)[:, [0, 37]].tolist()\n"
    "[[2.0, 50.0], [2.0, 50.0]]";

// The parentheses are empty and there is no "$self", as this is a function of the module without
// arguments. Which variants run and which is chosen differ between machines, so the example prints
// neither: it shows the four keys, sorted, and checks that each chosen name is among the runnable
// ones. A key added to the dict changes the expected list. That every variant gives the same bits
// is also what lets the byte comparisons and printed numbers in the other examples hold on any
// processor.
inline constexpr char kernel_info[] =
    "kernel_info()\n--\n\n"
    "The kernel variants: which this processor runs, which each update runs.\n\n"
    "The kernel is compiled for several instruction sets (variants); every\n"
    "variant gives the same bits, so the choice changes only the time.  Each\n"
    "update picks its variant once, at import: the one the environment\n"
    "variable ``VELMORAD_KERNEL`` names, if set (a name this processor\n"
    "cannot run, or no variant's name, makes the import fail with\n"
    "ImportError); else the variant a table of measured processors gives\n"
    "this one (by CPUID vendor, family and model); else the fastest of a\n"
    "short timing of the variants it runs.\n\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    ``runnable``: list of the variant names this processor runs, such as\n"
    "    ``'sse2'``, ``'avx2'``, ``'avx2-fma'``, ``'avx512-256'``,\n"
    "    ``'avx512'``; ``chosen``: dict of update name (``'euler'``,\n"
    "    ``'exponential'``, ``'linear'``, as ``method=`` names them; the\n"
    "    stirred tanks of every method run the ``'linear'`` one, which takes\n"
    "    the exponential update's variant) to variant name;\n"
    "    ``how``: ``'environment'`` (VELMORAD_KERNEL), ``'table'`` or\n"
    "    ``'calibration'`` (some update's processor was in no row);\n"
    "    ``processor``: dict of ``vendor``, ``family`` and ``model``.\n\n"
    "Raises\n"
    "------\n"
    "MemoryError\n"
    "    If the dict cannot be made.  A wrong ``VELMORAD_KERNEL`` fails the\n"
    "    import instead, so this function never sees one.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from velmorad.bank import kernel_info\n"
    ">>> info = kernel_info()\n"
    ">>> sorted(info)\n"
    "['chosen', 'how', 'processor', 'runnable']\n"
    ">>> all(v in info['runnable'] for v in info['chosen'].values())\n"
    "True";

}  // namespace velmorad::bank::docs
