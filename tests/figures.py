"""What the figure tests share on a machine that others share too.

A figure the program marked unstable stands for nothing: the tests hold only
measured ones to their relations, take the middle of three measurements, and
where every run's figures were marked, have nothing to check."""

# The reason a figure test is skipped with.
ALL_UNSTABLE = "every run's figures were marked unstable: the processor was shared"


def middle(figures):
    """The middle of three measurements' figures, counting the measured ones
    (None stands for one marked unstable; of two, the lower): one bracket
    pair that a busy host skewed does not decide a test. None where fewer
    than two were measured."""
    measured = sorted(figure for figure in figures if figure is not None)
    return measured[(len(measured) - 1) // 2] if len(measured) >= 2 else None
