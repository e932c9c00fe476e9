"""The sweep's statistics (c_sdk_research.stats) against independent
computations on small fixed matrices of returns: scipy for the normal law,
the moments and the beta quantiles, brute force over every combination of
slices for the probability of backtest overfitting, and the published
example of the deflated Sharpe ratio."""

import itertools
import math
import pathlib
import statistics
import sys

import pytest

np = pytest.importorskip("numpy")
scipy_stats = pytest.importorskip("scipy.stats")
scipy_integrate = pytest.importorskip("scipy.integrate")

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "research"))

from c_sdk_research import stats  # noqa: E402


def fixed_returns(days=40, points=7):
    """Daily returns of a few points: fat-tailed noise, a copy of a column
    (ties in every rank), a point that never trades (all 0) and one with a
    small edge."""
    rng = np.random.default_rng(2027)
    m = rng.standard_t(4, size=(days, points)) * 0.01
    m[:, 1] = m[:, 0]
    m[:, 2] = 0.0
    m[:, 3] += 0.004
    return m


# --- the deflated Sharpe ratio ------------------------------------------------

def test_deflated_sharpe_matches_the_published_example():
    # Bailey and Lopez de Prado (2014), section 5: SR 2.5 a year over 1,250 days, skewness -3,
    # kurtosis 10, 100 trials whose annual Sharpe ratios vary by 0.5: DSR 0.9004
    ratio, variance = 2.5 / math.sqrt(250), 0.5 / 250
    threshold = stats.expected_max_sharpe(100, variance)
    assert threshold == pytest.approx(0.1132, abs=5e-5)  # the paper's expected maximum, a day
    assert stats.deflate(ratio, threshold, 1250, -3, 10) == pytest.approx(0.9004, abs=5e-4)


@pytest.mark.parametrize("trials", [2, 10, 100, 1000])
def test_expected_max_sharpe_is_the_mean_of_the_best_of_normal_trials(trials):
    # E[max of N standard normals] by integration; the closed form approximates it within 3%
    density = lambda x: x * trials * scipy_stats.norm.pdf(x) * scipy_stats.norm.cdf(x) ** (trials - 1)
    exact = scipy_integrate.quad(density, -12, 12)[0]
    assert stats.expected_max_sharpe(trials, 4.0) / 2 == pytest.approx(exact, rel=0.03 if trials > 2 else 0.2)
    assert stats.expected_max_sharpe(1, 4.0) == 0.0


def test_deflated_sharpe_against_scipy():
    m = fixed_returns()
    best = list(m[:, 3])
    trial_sharpes = [float(np.mean(c) / np.std(c, ddof=1)) if np.std(c) > 0 else 0.0 for c in m.T]
    n, v = len(trial_sharpes), float(np.var(trial_sharpes, ddof=1))
    sr0 = math.sqrt(v) * ((1 - np.euler_gamma) * scipy_stats.norm.ppf(1 - 1 / n)
                          + np.euler_gamma * scipy_stats.norm.ppf(1 - 1 / (n * math.e)))
    sr = float(np.mean(best) / np.std(best, ddof=1))
    g3, g4 = scipy_stats.skew(best), scipy_stats.kurtosis(best, fisher=True) + 3
    expected = scipy_stats.norm.cdf((sr - sr0) * math.sqrt(len(best) - 1) / math.sqrt(1 - g3 * sr + (g4 - 1) / 4 * sr ** 2))
    figures = stats.deflated_sharpe(best, trial_sharpes)
    assert figures["trials"] == 7 and figures["observations"] == 40
    assert figures["sharpe_variance"] == pytest.approx(v, rel=1e-12)
    assert figures["expected_max_sharpe_ratio"] == pytest.approx(sr0, rel=1e-9)
    assert figures["deflated_sharpe_ratio"] == pytest.approx(expected, rel=1e-9)
    # one trial: no deflation, the probabilistic Sharpe ratio against 0
    alone = stats.deflated_sharpe(best, [sr])["deflated_sharpe_ratio"]
    assert alone == pytest.approx(scipy_stats.norm.cdf(sr * math.sqrt(39) / math.sqrt(1 - g3 * sr + (g4 - 1) / 4 * sr ** 2)))
    assert stats.deflated_sharpe(best[:2], trial_sharpes)["deflated_sharpe_ratio"] is None


# --- the probability of backtest overfitting ---------------------------------

def brute_force_pbo(m, slices, objective):
    """CSCV written out: slices by hand, each performance from the plain
    returns, the rank by counting."""
    days, points = len(m), len(m[0])
    sizes = [days // slices + (i < days % slices) for i in range(slices)]
    starts = [sum(sizes[:i]) for i in range(slices)]
    rows = [list(range(starts[i], starts[i] + sizes[i])) for i in range(slices)]

    def performance(column, days_taken):
        r = [m[d][column] for d in days_taken]
        if objective == "return":
            return math.prod(1 + x for x in r)
        sd = statistics.stdev(r)
        return statistics.fmean(r) / sd if sd > 1e-9 else 0.0

    below = total = 0
    for chosen in itertools.combinations(range(slices), slices // 2):
        inside = [d for s in chosen for d in rows[s]]
        outside = [d for s in range(slices) if s not in chosen for d in rows[s]]
        sample = [performance(c, inside) for c in range(points)]
        best = sample.index(max(sample))
        test = [performance(c, outside) for c in range(points)]
        lower = sum(t < test[best] - 1e-12 for t in test)
        equal = sum(abs(t - test[best]) <= 1e-12 for t in test)
        rank = lower + (equal + 1) / 2
        below += rank / (points + 1) <= 0.5
        total += 1
    return below / total, total


@pytest.mark.parametrize("days,slices", [(40, 8), (41, 6), (13, 16), (9, 4)])
@pytest.mark.parametrize("objective", ["return", "sharpe_ratio"])
def test_pbo_matches_brute_force_over_every_combination(days, slices, objective):
    m = fixed_returns(days)
    figures = stats.overfitting(m, slices, objective)
    used = stats.slices_for(days, slices)
    expected, combinations = brute_force_pbo(m.tolist(), used, objective)
    assert figures["slices"] == used and figures["combinations"] == combinations == math.comb(used, used // 2)
    assert figures["probability_of_overfitting"] == pytest.approx(expected, abs=1e-12)


def test_pbo_extremes():
    # a point ahead on every day is never beaten out of sample: 0
    m = fixed_returns(24, 4)
    m[:, 3] = np.abs(m).max(axis=1) + 0.001
    assert stats.overfitting(m, 6)["probability_of_overfitting"] == 0.0
    # two points, each the other's mirror, summing to nothing over the whole range: the better
    # in sample is the worse out of sample in every combination, so 1 (its logit is log(1/2))
    a = np.array([0.01, -0.02, 0.03, -0.015, 0.005, -0.01, 0.02, -0.02])
    a -= a.mean()
    figures = stats.overfitting(np.column_stack([a, -a]), 4, "sharpe_ratio")
    assert figures["probability_of_overfitting"] == 1.0 and figures["median_logit"] == pytest.approx(math.log(1 / 2))
    # the median out of sample counts as overfit (logit 0): three identical points, the first chosen
    assert stats.overfitting(np.column_stack([a, a, a]), 4)["probability_of_overfitting"] == 1.0
    assert stats.overfitting(m[:3], 16)["probability_of_overfitting"] is None  # three days: no two-day slices
    assert stats.slices_for(4) == 2 and stats.slices_for(11) == 4 and stats.slices_for(100) == 16


# --- the share of fair markets ------------------------------------------------

@pytest.mark.parametrize("k,n", [(0, 20), (1, 20), (7, 50), (50, 50), (3, 200), (0, 1), (1, 1)])
def test_binomial_interval_is_clopper_pearson(k, n):
    lower, upper = stats.binomial_interval(k, n)
    assert lower == pytest.approx(scipy_stats.beta.ppf(0.025, k, n - k + 1) if k else 0.0, abs=1e-9)
    assert upper == pytest.approx(scipy_stats.beta.ppf(0.975, k + 1, n - k) if k < n else 1.0, abs=1e-9)
    lower99, upper99 = stats.binomial_interval(k, n, 0.99)
    assert lower99 <= lower and upper99 >= upper


def test_chance_share_counts_equals_as_good_and_flags_at_five_percent():
    flagged = stats.chance_share(0.02, [0.019] * 19)
    assert flagged["share"] == 0 and flagged["p_value"] == pytest.approx(0.05) and flagged["unlikely_chance"]
    tied = stats.chance_share(0.02, [0.019] * 18 + [0.02])
    assert tied["as_good"] == 1 and tied["p_value"] == pytest.approx(0.1) and not tied["unlikely_chance"]
    assert not stats.chance_share(0.02, [0.0] * 18)["unlikely_chance"]  # 18 fair markets cannot reach 5%
    assert tied["interval"] == pytest.approx(list(stats.binomial_interval(1, 19)))
