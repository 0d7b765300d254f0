"""Group statistics on the model's axes, checked against SciPy and by hand."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import jov

DATA = Path(__file__).resolve().parents[1] / "examples" / "data" / "discourse.csv"


def lines():
    return jov.read_csv(
        DATA, units="speaker", conversation="conversation", order="line", metadata=["group"]
    )


@pytest.fixture(scope="module")
def model():
    return jov.fit(lines(), jov.MeansRotation("group"), window=3)


def test_sample_model_against_scipy(model):
    table = jov.compare_groups(model, dim=["MR1", "SVD2", "SVD3"])
    assert list(table.index) == ["MR1", "SVD2", "SVD3"] and table.index.name == "axis"
    for axis, row in table.iterrows():
        x = model.points.loc[model.units["group"] == "guided", axis].to_numpy()
        y = model.points.loc[model.units["group"] == "open", axis].to_numpy()
        welch = stats.ttest_ind(x, y, equal_var=False)
        u = stats.mannwhitneyu(x, y, alternative="two-sided")
        assert (row["a"], row["b"], row["n_a"], row["n_b"]) == ("guided", "open", 20, 20)
        np.testing.assert_allclose(
            row[
                [
                    "mean_a",
                    "mean_b",
                    "difference",
                    "welch_t",
                    "welch_df",
                    "welch_p",
                    "mann_whitney_u",
                    "mann_whitney_p",
                ]
            ].to_numpy(dtype=float),
            [
                x.mean(),
                y.mean(),
                x.mean() - y.mean(),
                welch.statistic,
                welch.df,
                welch.pvalue,
                u.statistic,
                u.pvalue,
            ],
            rtol=1e-12,
            atol=1e-15,
        )
        pooled = np.sqrt((x.var(ddof=1) + y.var(ddof=1)) / 2)  # equal sizes
        np.testing.assert_allclose(row["cohens_d"], (x.mean() - y.mean()) / pooled, atol=1e-12)
        # rank-biserial: share of pairs where a is higher minus share where b is
        higher = (x[:, None] > y[None, :]).mean() - (x[:, None] < y[None, :]).mean()
        np.testing.assert_allclose(row["rank_biserial"], higher, atol=1e-12)
    # the planted difference: MR1 separates the groups, SVD2 is orthogonal to their means
    mr1, svd2 = table.loc["MR1"], table.loc["SVD2"]
    assert mr1["difference"] > 0 and mr1["welch_p"] < 1e-6 and mr1["cohens_d"] > 2
    assert abs(svd2["difference"]) < 1e-12 and svd2["welch_p"] > 0.99


def test_hand_example_with_ties():
    """Two groups of three with one tie across them: U counts a tie as a half."""
    frame = pd.DataFrame(
        {"MR1": [1.0, 2.0, 3.0, 2.0, 0.0, -1.0], "g": list("aaabbb")},
        index=pd.Index([f"u{k}" for k in range(6)], name="unit"),
    )
    fake = type(
        "M",
        (),
        dict(
            units=frame,
            points=frame[["MR1"]],
            axes=["MR1"],
            dims=1,
            group_column="g",
            group_pairs=[("a", "b")],
        ),
    )
    row = jov.compare_groups(fake).loc["MR1"]
    assert row["mann_whitney_u"] == 7.5  # 2 + 2.5 + 3: pairs with a higher, a tie counts half
    assert row["rank_biserial"] == pytest.approx(2 * 7.5 / 9 - 1)
    assert row["difference"] == pytest.approx(2 - 1 / 3)
    assert row["cohens_d"] == pytest.approx((2 - 1 / 3) / np.sqrt((1 + 7 / 3) / 2))


def test_groups_chosen_or_given(model):
    swapped = jov.compare_groups(model, dim="MR1", groups=("open", "guided")).loc["MR1"]
    default = jov.compare_groups(model, dim="MR1").loc["MR1"]
    assert swapped["difference"] == -default["difference"]
    assert swapped["rank_biserial"] == pytest.approx(-default["rank_biserial"])
    # the node axes, but SVD2, on which the difference is zero by construction
    assert list(jov.compare_groups(model).index) == ["MR1"]


def test_three_groups_need_a_pair():
    frame = pd.read_csv(DATA)
    frame["arm"] = frame["speaker"].map(lambda s: "abc"[int(s[1:]) % 3])
    three = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="conversation", order="line", metadata=["group", "arm"]
    )
    svd = jov.fit(three, jov.SVD(), window=3, groups="arm")
    with pytest.raises(
        jov.JovError,
        match=r"compare_groups: the model has 3 groups "
        r'\("a", "b", "c"\); name two with groups=\(A, B\)',
    ):
        jov.compare_groups(svd)
    assert jov.compare_groups(svd, groups=("c", "a")).loc["SVD1", "n_a"] == 13


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(dim="MR7"), "compare_groups: no axis 'MR7'; the axes are MR1, SVD2"),
        (dict(dim=[]), "compare_groups: dim names no axis"),
        (
            dict(groups=("guided", "closed")),
            'compare_groups: no group \'closed\'; the groups are "guided", "open"',
        ),
        (dict(groups=("open", "open")), "compare_groups: groups names 'open' twice"),
        (dict(groups="open"), "compare_groups: groups must be two group names; got 'open'"),
    ],
)
def test_bad_requests(model, kwargs, match):
    with pytest.raises(jov.JovError, match=match):
        jov.compare_groups(model, **kwargs)


def test_models_without_groups_or_with_a_lone_unit():
    plain = jov.fit(lines(), jov.SVD(), window=3)
    with pytest.raises(jov.JovError, match="compare_groups: the model has no group column"):
        jov.compare_groups(plain)
    frame = pd.read_csv(DATA)
    frame.loc[frame["speaker"] == "S01", "group"] = "alone"
    lone = jov.fit(
        jov.CodedLines.from_frame(
            frame, units="speaker", conversation="conversation", order="line", metadata=["group"]
        ),
        jov.SVD(),
        window=3,
        groups="group",
    )
    with pytest.raises(jov.JovError, match="compare_groups: group 'alone' has 1 unit"):
        jov.compare_groups(lone, groups=("alone", "open"))


def test_axes_with_a_difference_zero_by_construction_are_left_out_or_marked(model):
    named = jov.compare_groups(model, dim=["MR1", "SVD2", "SVD3"])
    assert named["zero_by_construction"].tolist() == [False, True, True]
    frame = pd.read_csv(DATA)
    frame["arm"] = frame["speaker"].map(lambda s: "abc"[int(s[1:]) % 3])
    three = jov.fit(
        jov.CodedLines.from_frame(
            frame, units="speaker", conversation="conversation", order="line", metadata=["arm"]
        ),
        jov.MeansRotation("arm"),
        window=3,
    )
    assert three.axes[:2] == ["MR1", "MR2"]
    # MR1 runs along a - b: MR2 is orthogonal to it; b - c has parts on both
    assert list(jov.compare_groups(three, groups=("a", "b")).index) == ["MR1"]
    assert list(jov.compare_groups(three, groups=("b", "c")).index) == ["MR1", "MR2"]
    svd = jov.fit(lines(), jov.SVD(), window=3, groups="group")
    assert not jov.compare_groups(svd)["zero_by_construction"].any()


@pytest.mark.parametrize("n_a, n_b, d", [(8, 12, 0.8), (30, 30, 0.0)])
def test_intervals_cover_the_true_difference_and_d(n_a, n_b, d):
    """Drawn from two normal groups with one variance, the 95% intervals of
    the difference (Welch's) and of Cohen's d (exact) hold the true values in
    about 95% of samples."""
    rng = np.random.default_rng(5)
    runs = 1000
    covered = np.zeros(2)
    for _ in range(runs):
        x = rng.normal(d, 1.0, n_a)
        y = rng.normal(0.0, 1.0, n_b)
        row = jov.compare.two_sample(x, y)
        covered += [
            row["difference_lower"] <= d <= row["difference_upper"],
            row["cohens_d_lower"] <= d <= row["cohens_d_upper"],
        ]
    # three standard errors of a share of 0.95 in 1,000 runs: 0.021
    np.testing.assert_allclose(covered / runs, 0.95, atol=0.021)


def test_the_table_prints_for_a_reader(model):
    text = str(jov.compare_groups(model, dim=["MR1", "SVD2"]))
    lines_ = text.splitlines()
    assert lines_[0].startswith("guided (n = 20) minus open (n = 20)")
    assert lines_[1].split()[:5] == ["axis", "mean_a", "mean_b", "difference", "95%"]
    mr1 = lines_[2].split()
    assert mr1[:4] == ["MR1", "0.1147", "-0.1147", "0.2293"] and "<0.0001" in mr1
    assert lines_[-1] == "SVD2: the difference is zero by construction; its tests say nothing"
    assert "e-" not in text and "e+" not in text
    table = jov.compare_groups(model)
    assert isinstance(table, pd.DataFrame) and "welch_p" in table.to_string()
