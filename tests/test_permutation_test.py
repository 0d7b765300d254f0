"""The permutation test of the example, serial and on Dask clusters."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import model  # noqa: E402
import permutation_test as pt  # noqa: E402


@pytest.fixture(scope="module")
def sample():
    fitted = model.fit_model(model.read())
    weights = np.ascontiguousarray(fitted.line_weights.to_numpy())
    return weights - weights.mean(axis=0), (fitted.groups == "guided").to_numpy()


def test_planted_group_difference_is_significant(sample):
    result = pt.permutation_test(*sample, n_permutations=300)
    assert result.observed > 0
    assert result.p_value < 0.05


def test_labels_shuffled_up_front_are_not_significant(sample):
    centred, in_first = sample
    shuffled = np.random.default_rng(11).permutation(in_first)
    assert pt.permutation_test(centred, shuffled, n_permutations=300).p_value > 0.05


def test_each_permutation_has_its_own_seeded_shuffle():
    labels = np.arange(10) < 5
    again = pt.permuted_labels(labels, 7, 3)
    np.testing.assert_array_equal(pt.permuted_labels(labels, 7, 3), again)
    assert again.sum() == 5
    assert not np.array_equal(pt.permuted_labels(labels, 7, 4), again)
    assert not np.array_equal(pt.permuted_labels(labels, 8, 3), again)


@pytest.mark.parametrize("n_permutations, chunk_size", [(0, 10), (10, 0)])
def test_rejects_empty_runs(sample, n_permutations, chunk_size):
    with pytest.raises(ValueError, match="permutation_test: n_permutations and chunk_size"):
        pt.permutation_test(*sample, n_permutations=n_permutations, chunk_size=chunk_size)


def test_local_cluster_gives_the_serial_result(sample):
    serial = pt.permutation_test(*sample, n_permutations=200, chunk_size=200)
    with pt.dask_client(n_workers=2) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        spread = pt.permutation_test(*sample, n_permutations=200, chunk_size=7, client=client)
    assert client.status == "closed" and client.cluster.status.name == "closed"
    assert spread.observed == serial.observed
    np.testing.assert_array_equal(spread.permuted, serial.permuted)
    assert spread.p_value == serial.p_value


def test_command_line_on_a_running_scheduler(capsys):
    from distributed import LocalCluster

    assert pt.main(["--serial", "--permutations", "99"]) == 0
    serial = capsys.readouterr().out
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        assert pt.main(["--scheduler", cluster.scheduler_address, "--permutations", "99",
                        "--chunk-size", "10"]) == 0
        assert len(cluster.workers) == 2  # a cluster the test did not start stays up
    out, err = capsys.readouterr()
    p_line = next(line for line in serial.splitlines() if line.startswith("p = "))
    assert p_line in out and p_line.startswith("p = 0.0100")
    assert "Ran on 2 Dask workers at tcp://" in out
    assert "chunks done: 10/10" in err
