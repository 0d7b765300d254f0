"""The messages of the matrix library (Armadillo, the series CMakeLists.txt
requires) that reach Python unchanged and that the tests expect, in one
table. A new Armadillo series may word them differently: this is the one
place to compare."""

ARMA = {
    "col": "Mat::col(): index out of bounds",
    "row": "Mat::row(): index out of bounds",
    "elem": "Mat::elem(): index out of bounds",
    "operator": "Mat::operator(): index out of bounds",
    "rows": "Mat::rows(): indices out of bounds or incorrectly used",
    "cols": "Mat::cols(): indices out of bounds or incorrectly used",
    "empty_mean": "mean(): object has no elements",
    # Written to standard error by a solve that falls back to the
    # approximate solution; the call goes on.
}


def incompatible(operation, left, right):
    """The size error of `operation` ("addition", "matrix multiplication",
    "cor()", "copy into submatrix") on operands of shapes left and right."""
    return (
        f"{operation}: incompatible matrix dimensions: "
        f"{left[0]}x{left[1]} and {right[0]}x{right[1]}"
    )
