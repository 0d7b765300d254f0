"""A small model: centred points, their SVD rotation and a deflation."""
import numpy as np

import _libjov


def main() -> None:
    rng = np.random.default_rng(7)
    points = rng.normal(size=(40, 5)) * np.array([3.0, 2.0, 1.0, 0.5, 0.25])
    points -= points.mean(axis=0)
    rotation = _libjov.jov_svd(points)
    share = rotation["eigenvalues"] / rotation["eigenvalues"].sum()
    for name, value in zip(rotation["column_names"], share):
        print(f"{name}: {value:6.1%} of the variance")
    rest = _libjov.deflate(points, rotation["rotation"][:, 0])
    print(f"after removing SVD1, the first axis carries {np.abs(rest @ rotation['rotation'][:, 0]).max():.1e}")


if __name__ == "__main__":
    main()
