"""The odds that a sweep's best point is chance, from the points' daily
returns alone: the deflated Sharpe ratio of the best point (Bailey and
Lopez de Prado 2014), the probability of backtest overfitting by
combinatorially symmetric cross-validation (Bailey, Borwein, Lopez de Prado
and Zhu 2017), and the share of fair markets whose best point is as good as
the real best, with its binomial confidence interval. docs/statistics.md
gives each formula."""

from __future__ import annotations

import itertools
import math
import statistics
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np  # imported where used: the sweep's worker processes, which import this module, do without

JSON = dict[str, Any]
EULER_GAMMA = 0.5772156649015329
NORMAL = statistics.NormalDist()
LEVEL = 0.05  # "unlikely to be chance" below this
SLICES = 16  # CSCV's default S, as the paper uses
COMBINATIONS_AT_ONCE = 2048  # CSCV works through the combinations in blocks of this many (memory)


def daily_returns(initial: float, navs: Sequence[float]) -> list[float]:
    """The returns from one daily net value to the next, the starting cash first."""
    values = [initial, *navs]
    return [b / a - 1 if a else 0.0 for a, b in zip(values, values[1:])]


def sharpe(returns: Sequence[float]) -> float:
    """Per period, not annualised: the mean over the sample standard
    deviation; 0 when the returns never vary (a point that never trades) or
    there are fewer than two."""
    if len(returns) < 2:
        return 0.0
    deviation = statistics.stdev(returns)
    return statistics.fmean(returns) / deviation if deviation > 0 else 0.0


# --- the deflated Sharpe ratio ------------------------------------------------

def expected_max_sharpe(trials: int, variance: float) -> float:
    """The Sharpe ratio that the best of `trials` independent trials without
    skill reaches on average, their Sharpe ratios having this variance:
    sqrt(V) ((1 - g) Z(1 - 1/N) + g Z(1 - 1/(N e))), g Euler's constant and
    Z the standard normal quantile; 0 for one trial."""
    if trials < 2 or variance <= 0:
        return 0.0
    return math.sqrt(variance) * ((1 - EULER_GAMMA) * NORMAL.inv_cdf(1 - 1 / trials)
                                  + EULER_GAMMA * NORMAL.inv_cdf(1 - 1 / (trials * math.e)))


def moments(returns: Sequence[float]) -> tuple[float, float]:
    """The skewness and the (not excess) kurtosis, population moments; those
    of a normal law (0, 3) when the returns never vary."""
    mean = statistics.fmean(returns)
    second = statistics.fmean((r - mean) ** 2 for r in returns)
    if second <= 0:
        return 0.0, 3.0
    third = statistics.fmean((r - mean) ** 3 for r in returns)
    fourth = statistics.fmean((r - mean) ** 4 for r in returns)
    return third / second ** 1.5, fourth / second ** 2


def deflated_sharpe(best: Sequence[float], trial_sharpes: Sequence[float]) -> JSON:
    """The probability that the best's true Sharpe ratio exceeds what the
    best of this many trials without skill shows, given its daily returns
    (T of them, skewness g3, kurtosis g4) and every trial's Sharpe ratio:
    DSR = Z[(SR - SR0) sqrt(T - 1) / sqrt(1 - g3 SR + (g4 - 1) / 4 SR^2)],
    SR0 the expected maximum of the trials (expected_max_sharpe); None with
    fewer than three returns, where it says nothing."""
    trials = len(trial_sharpes)
    variance = statistics.variance(trial_sharpes) if trials > 1 else 0.0
    threshold = expected_max_sharpe(trials, variance)
    observations = len(best)
    ratio = sharpe(best)
    skewness, kurtosis = moments(best) if best else (0.0, 3.0)
    figures: JSON = {"deflated_sharpe_ratio": None, "sharpe_ratio": ratio, "expected_max_sharpe_ratio": threshold,
                     "trials": trials, "sharpe_variance": variance, "observations": observations,
                     "skewness": skewness, "kurtosis": kurtosis}
    if observations >= 3:
        figures["deflated_sharpe_ratio"] = deflate(ratio, threshold, observations, skewness, kurtosis)
    return figures


def deflate(ratio: float, threshold: float, observations: int, skewness: float, kurtosis: float) -> float | None:
    """Z[(SR - SR0) sqrt(T - 1) / sqrt(1 - g3 SR + (g4 - 1) / 4 SR^2)]; None
    where the root's argument is not positive (it is a square's at least)."""
    spread = 1 - skewness * ratio + (kurtosis - 1) / 4 * ratio ** 2
    if spread <= 0:
        return None
    return NORMAL.cdf((ratio - threshold) * math.sqrt(observations - 1) / math.sqrt(spread))


# --- the probability of backtest overfitting ---------------------------------

def slices_for(days: int, wanted: int = SLICES) -> int:
    """CSCV's S: the wanted even number, lowered to the largest even one
    that leaves every slice at least two days; 0 below four days."""
    slices = min(wanted, days // 2)
    return slices - slices % 2 if slices >= 2 else 0


def growth_and_sharpe(sums: tuple[np.ndarray, ...], objective: str) -> np.ndarray:
    """A performance per column from its sums: the compounded growth (the sum
    of log(1 + r)) for the objective "return", else the Sharpe ratio (0 where
    the returns never vary)."""
    import numpy as np
    count, total, squares, logs = sums
    if objective == "return":
        return logs
    mean = total / count
    variance = (squares - total * mean) / (count - 1)
    scale = squares / count  # what the variance is a small difference of
    deviation = np.sqrt(np.where(variance > 1e-12 * scale, variance, np.inf))
    performance: np.ndarray = np.where(np.isfinite(deviation), mean / deviation, 0.0)
    return performance


def overfitting(returns: np.ndarray, slices: int = SLICES, objective: str = "return") -> JSON:
    """The probability of backtest overfitting of a matrix of returns (T
    rows of days, N columns of points) by combinatorially symmetric
    cross-validation: the rows in S slices of consecutive days (as equal as
    can be, the first T mod S one day longer); for each of the C(S, S/2)
    ways to take half of them as the in-sample set, the point best in
    sample (the first of equals) and its rank w among the N out of sample
    (1 the worst, ties at their mean rank), as the logit
    log(w / (N + 1 - w)); the probability is the share of logits <= 0,
    where the best in sample is at best the median out of sample. The
    performance is the compounded return for the objective "return", else
    the Sharpe ratio. None when there are fewer than two points or four days."""
    import numpy as np
    days, points = returns.shape
    slices = slices_for(days, slices)
    figures: JSON = {"probability_of_overfitting": None, "slices": slices, "combinations": 0,
                     "points": points, "days": days, "performance": "return" if objective == "return" else "sharpe"}
    if points < 2 or slices == 0:
        return figures
    # per slice: the count of its days and, per column, the sums the performances need
    bounds = np.array_split(np.arange(days), slices)
    count = np.array([len(b) for b in bounds], dtype=float)
    total = np.array([returns[b].sum(axis=0) for b in bounds])
    squares = np.array([(returns[b] ** 2).sum(axis=0) for b in bounds])
    logs = np.array([np.log1p(returns[b]).sum(axis=0) for b in bounds])
    combinations = np.array(list(itertools.combinations(range(slices), slices // 2)))
    logits = []
    for start in range(0, len(combinations), COMBINATIONS_AT_ONCE):
        block = combinations[start:start + COMBINATIONS_AT_ONCE]
        inside = np.zeros((len(block), slices))
        np.put_along_axis(inside, block, 1.0, axis=1)
        outside = 1.0 - inside
        sums = (count[:, None], total, squares, logs)
        sample = growth_and_sharpe(tuple(inside @ s for s in sums), objective)
        test = growth_and_sharpe(tuple(outside @ s for s in sums), objective)
        chosen = np.argmax(sample, axis=1)
        theirs = test[np.arange(len(block)), chosen][:, None]
        rank = (test < theirs).sum(axis=1) + ((test == theirs).sum(axis=1) + 1) / 2
        logits.append(np.log(rank / (points + 1 - rank)))
    logit = np.concatenate(logits)
    figures.update(probability_of_overfitting=float(np.mean(logit <= 0)), combinations=len(logit),
                   median_logit=float(np.median(logit)))
    return figures


# --- the share of fair markets whose best is as good ----------------------------

def binomial_interval(successes: int, trials: int, confidence: float = 0.95) -> tuple[float, float]:
    """The exact (Clopper-Pearson) confidence interval of a binomial
    proportion: the p at which seeing at least (at most) this many
    successes has probability (1 - confidence) / 2."""
    if trials <= 0:
        return 0.0, 1.0
    tail = (1 - confidence) / 2

    def at_most(k: int, p: float) -> float:
        return sum(math.comb(trials, i) * p ** i * (1 - p) ** (trials - i) for i in range(k + 1))

    def solve(function: Any, target: float) -> float:  # function decreasing in p
        low, high = 0.0, 1.0
        for _ in range(60):
            middle = (low + high) / 2
            low, high = (middle, high) if function(middle) > target else (low, middle)
        return (low + high) / 2

    lower = 0.0 if successes == 0 else solve(lambda p: -(1 - at_most(successes - 1, p)), -tail)
    upper = 1.0 if successes == trials else solve(lambda p: at_most(successes, p), tail)
    return lower, upper


def chance_share(best: float, null_bests: Sequence[float], confidence: float = 0.95) -> JSON:
    """How often the best point of the same grid on a fair market is at least
    as good as the real best: the share of the null sweeps, its binomial
    interval, and the p-value (1 + k) / (1 + N), which a fair market itself
    falls at or below 5% in 5% of sweeps (it is one of N + 1 exchangeable
    sweeps); flagged "unlikely to be chance" at or below LEVEL."""
    n = len(null_bests)
    at_least = sum(b >= best for b in null_bests)
    lower, upper = binomial_interval(at_least, n, confidence)
    p_value = (1 + at_least) / (1 + n)
    return {"null_sweeps": n, "as_good": at_least, "share": at_least / n if n else None,
            "interval": [lower, upper], "confidence": confidence, "p_value": p_value,
            "unlikely_chance": p_value <= LEVEL}
