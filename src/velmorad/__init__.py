"""A first-order, flow-weighted delay block for ASM2d activated-sludge
simulations: the compiled module velmorad.delay and its class DelayBlock."""

__version__ = "0.2.0"
