// The module _libjov: its docstring and the table of its nineteen
// functions, registered in this order.
#include "bindings/functions.hpp"
#include "libjov/isa.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Help text of move_nodes_to_unit_circle. As an example of 'equal', four nodes with none at the
// origin end a quarter turn apart, counted from the longest one, which stays put. For the column
// counts, four codes need choose(4, 2) = 6 columns, or 4 * 4 = 16 when directed.
const char* const move_nodes_doc =
    "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
    "with the centroids recomputed for the moved nodes.\n"
    "\n"
    "The circle's radius is the longest node's length in that plane. Mode\n"
    "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
    "origin, with the longest node fixed; 'radial' moves each node out along\n"
    "its own ray. Nodes of length zero in the plane, and the other dimensions,\n"
    "are unchanged. Centroids are the fit's node weights (from the line\n"
    "weights, as node_positions / directed_node_positions weight them) times\n"
    "the moved nodes. 'equal' and 'radial' correspond to Quorvel's equal-space\n"
    "and plain unit-circle moves.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_weights : ndarray (n_units \u00d7 n_connections) \u2014 the model's line weights;\n"
    "               choose(n_codes, 2) columns, or n_codes\u00b2 when directed\n"
    "nodes        : ndarray (n_codes \u00d7 n_dims) \u2014 the model's node positions\n"
    "dim_x, dim_y : 0-based columns of nodes spanning the plane\n"
    "mode         : 'equal' (default) or 'radial'\n"
    "directed     : ordered (directed) networks\n"
    "\n"
    "Returns MovedNodes (nodes, centroids).";

// Squaring matters to callers who compare with prcomp: a component with sdev 3 is reported with
// eigenvalue 9. Since no sign rule is applied, compare axes only up to a factor of -1.
const char* const jov_svd_doc =
    "SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0).\n"
    "\n"
    "The caller is responsible for centring upstream. Eigenvalues are stored\n"
    "as sdev^2 to match Quorvel's SVD rotation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points : ndarray (n_units \u00d7 n_dims)\n"
    "\n"
    "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n"
    "\n"
    "Sign convention: none. Signs come from LAPACK's SVD, as in Quorvel;\n"
    "a deterministic sign rule may be added later.";

// QR takes from each named axis its part along the earlier ones, so the order of the columns
// matters. With columns (1, 0) and (1, 1), the second output axis is (0, 1) up to sign, not the
// diagonal. The SVD labels continue the dimension number: with p = 4 and one named axis they are
// SVD2, SVD3 and SVD4.
const char* const orthogonal_svd_doc =
    "Orthonormalize named axes via QR, fill the rest from SVD.\n"
    "\n"
    "Mirrors Quorvel's orthogonal SVD. The named axes in the OUTPUT are the\n"
    "orthonormalized Q columns, not the input `weights` columns; use\n"
    "complete_rotation() to keep the named axes verbatim.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data         : ndarray (n_units \u00d7 n_dims)\n"
    "weights      : ndarray (n_dims \u00d7 k)   \u2014 columns are the named axes\n"
    "named_labels : list[str] of length k  \u2014 labels for the named axes\n"
    "\n"
    "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].";

// Parallel and sequential deflation differ once the axes are not orthogonal. Take the row (1, 0)
// with axes (1, 0) and (0.6, 0.8). In parallel the projections (1, 0) and (0.36, 0.48) both come
// off the input row, which leaves (-0.36, -0.48). Sequentially the first step already leaves (0,
// 0), and nothing remains for the second.
const char* const complete_rotation_doc =
    "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
    "data deflated by all named axes in parallel:\n"
    "  defA = data - data @ named_axes @ named_axes.T\n"
    "\n"
    "Mirrors the tail of Quorvel's generalized rotation. The deflation is\n"
    "parallel (each projection comes off the undeflated input data), matching\n"
    "Quorvel's literal expression; for mutually orthogonal axes this equals\n"
    "sequential deflation.\n"
    "\n"
    "On rank-deficient data (e.g. an all-zero connection column) the\n"
    "trailing axes that come from the deflated data's null space are\n"
    "orthogonalised against the named axes, so the rotation is orthonormal\n"
    "whenever the named axes are.\n"
    "\n"
    "Caller is responsible for ensuring each column of `named_axes` is\n"
    "unit-norm. Orthonormality between columns is NOT assumed.\n"
    "\n"
    "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\n"
    "then 'SVD{k+1}'..'SVDp'.";

// The order of group_pairs matters, since each pair's axis is removed from the data before the
// next difference is taken. Group means that differ by (3, 4) have a difference of length 5 and
// give the axis (0.6, 0.8) up to sign. A difference of length zero has no direction to normalise,
// hence its rejection. With two pairs in four dimensions the columns are MR1, MR2, SVD3 and SVD4.
const char* const means_rotation_doc =
    "Means rotation matching Quorvel's means rotation.\n"
    "\n"
    "For each group pair, computes a normalized mean-difference axis on\n"
    "the progressively-deflated data and finishes with orthogonal_svd.\n"
    "The input is column-centred first, as Quorvel does with\n"
    "scale(data, scale=F, center=T) at the top of its means rotation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points      : ndarray (n_units \u00d7 n_dims)\n"
    "group_pairs : list of length k; each element is (a, b) where a and\n"
    "              b are 0-based integer index sequences into `points`.\n"
    "\n"
    "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n"
    "'SVD{k+1}', ..., 'SVDp'].\n"
    "\n"
    "Unlike Quorvel, a group with no rows (ValueError), a pair whose two\n"
    "means coincide, a zero-length mean difference (RuntimeError), and\n"
    "non-finite points (ValueError) are rejected instead of producing NaN axes.";

// The defaults quoted in this text are plain words; the values in force are those of the
// function's row in the table below, so change both together. lasso_eps sets the lower end of the
// lambda path relative to its top: with lambda_max = 0.5, the default 0.01 gives lambda_min =
// 0.005. The second label tells the caller which branch ran: GMR2 with has_y, SVD2 without.
const char* const gmr_doc =
    "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n"
    "\n"
    "Mirrors Quorvel's generalized rotation. The x axis is the direction in\n"
    "JOV space most explained by `x_target` after controlling for covariates\n"
    "via Lasso (coordinate-descent, k-fold CV). The y axis is either a second\n"
    "GMR axis (has_y=True) or the leading SVD of the x-deflated space.\n"
    "\n"
    "All index lists (x1_cols, x_subset, y1_cols) are 0-based ints; an empty\n"
    "list for x_subset uses all rows. Pass empty arrays and lists for all y_\n"
    "arguments when has_y is False. lasso_eps must be a finite number > 0 and\n"
    "n_lambda >= 0 (ValueError otherwise).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "V            : ndarray (n_units \u00d7 n_dims)  the point matrix\n"
    "x_model      : ndarray (n_units \u00d7 p)  model matrix of the x axis\n"
    "x_target     : ndarray (n_units,)  target of the x axis\n"
    "x1_cols      : list[int]  0-based target columns in x_model\n"
    "x_categorical: bool   x_target holds group labels\n"
    "x_n_groups   : int    number of groups; only used when x_categorical=True\n"
    "x_subset     : list[int]  0-based row indices for the x axis; [] = all rows\n"
    "has_y        : bool   True computes a second GMR axis, False the SVD fallback\n"
    "y_model      : ndarray (n_units \u00d7 q)  model matrix of the y axis; ignored when "
    "has_y=False\n"
    "y_target     : ndarray (n_units,)  target of the y axis; ignored when has_y=False\n"
    "y1_cols      : list[int]  0-based target columns in y_model; ignored when has_y=False\n"
    "y_categorical: bool   y_target holds group labels; ignored when has_y=False\n"
    "y_n_groups   : int    number of y groups; ignored when has_y=False\n"
    "n_lambda     : int    lambda path length (default 50)\n"
    "k_folds      : int    CV folds for lambda selection (default 5)\n"
    "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n"
    "\n"
    "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
    "'SVD3', ..., 'SVDp'].\n"
    "\n"
    "Reference: Quorvel's generalized rotation (the version matched is not recorded).";

}  // namespace

// Runs once at import. The name here must equal the extension's file name, as Python looks for an
// init function derived from it. In each row the "..."_a names attach to the C++ parameters by
// position, so they must follow the order of the declarations in functions.hpp; renaming one
// breaks Python callers that pass it by keyword.
NB_MODULE(_libjov, m) {
    using namespace jov_py;
    m.doc() = "_libjov \u2014 nanobind bindings for libjov (JOV rotations, node positions, CCD)";
    // Has to run before a kernel is called: the signal hook is given only to the thread whose
    // ident is recorded here, and without it an interrupt from the keyboard would not stop a
    // running kernel.
    init_runtime();
    jov::active_isa();  // a LIBJOV_ISA that cannot be followed fails the import

    m.def("jov_correlation", &jov_correlation, "points"_a, "centroids"_a, "conf_level"_a = 0.95,
          "Pearson correlation + CI between unit points and centroids.\n"
          "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper].");
    // Takes no self_weight, unlike the directed functions: the undirected layout of
    // choose(n_codes, 2) columns holds pairs of different codes only, so there is no
    // self-connection to weight.
    m.def("node_positions", &node_positions, "adj_mats"_a, "t"_a, "num_dims"_a,
          "Multiobjective least-squares node positions for undirected JOV.");
    // In the ordered layout code i's self-connection sits in column i*n+i, for instance column 4
    // for code 1 of 3. It belongs to both the row and the column sum of that code, which is why 2
    // reproduces their plain sum.
    m.def("directed_node_positions", &directed_node_positions, "line_weights"_a, "points"_a,
          "num_dims"_a, "self_weight"_a = 2.0,
          "Least-squares node positions for directed (ordered) JOV.\n"
          "\n"
          "self_weight: weight of a self-connection (ground i -> response i) in its\n"
          "code's node weight -- 2 (default) = the node's row + column sum; 1 = once.");
    m.def("directed_node_positions_combine_pairs", &directed_node_positions_combine_pairs,
          "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
          "Directed node positions with paired ground+response rows combined before solving.");
    m.def("move_nodes_to_unit_circle", &move_nodes_to_unit_circle, "line_weights"_a, "nodes"_a,
          "dim_x"_a = 0, "dim_y"_a = 1, "mode"_a = "equal", "directed"_a = false,
          "self_weight"_a = 2.0, move_nodes_doc);
    // The pairs run down the columns of the upper triangle, not along its rows. Codes i < j share
    // column j*(j-1)/2 + i, so A & D (i = 0, j = 3) is column 3, after B & C in column 2. With the
    // diagonal the column is j*(j+1)/2 + i for i <= j, which puts B & B at 2.
    m.def("undirected_connection_key", &undirected_connection_key, "n_codes"_a,
          "diagonal"_a = false,
          "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
          "with diagonal A & A, A & B, B & B, ...");
    // With n = 3, ground 2 -> response 1 is column 1*3 + 2 = 5, while the reverse, ground 1 ->
    // response 2, is column 2*3 + 1 = 7. Swapping i and j therefore transposes the network without
    // changing the number of columns.
    m.def("directed_connection_key", &directed_connection_key, "n_codes"_a,
          "(from, to) of the ordered columns: column j*n+i is ground i -> response j.");
    // A unit with weight 3 on A & B and 1 on A & C gives the codes the sums 4, 3 and 1. Dividing
    // by their total of 8 yields the row 0.5, 0.375, 0.125.
    m.def("node_weights_by_key", &node_weights_by_key, "line_weights"_a, "from_"_a, "to"_a,
          "n_codes"_a, "self_weight"_a = 2.0,
          "Layout-agnostic node weights: each column counts toward each code it connects\n"
          "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows "
          "L1-normalised.");
    m.def("node_positions_by_key", &node_positions_by_key, "line_weights"_a, "points"_a,
          "num_dims"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
          "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
          "node_positions (undirected key) and directed_node_positions (ordered key).");
    // As the weight rows are L1-normalised, a unit with non-negative weights that are not all zero
    // has its centroid at a weighted average of the node positions.
    m.def("node_centroids_by_key", &node_centroids_by_key, "line_weights"_a, "nodes"_a, "from_"_a,
          "to"_a, "self_weight"_a = 2.0, "node_weights_by_key(...) @ nodes.");
    // dim_x, dim_y and mode have no defaults here, unlike in move_nodes_to_unit_circle, so a
    // caller must state them.
    m.def("move_nodes_to_unit_circle_by_key", &move_nodes_to_unit_circle_by_key, "line_weights"_a,
          "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
          "move_nodes_to_unit_circle with centroids from node_centroids_by_key.");
    m.def("jov_svd", &jov_svd, "points"_a, jov_svd_doc);
    // With the axis (1, 0), the row (3, 4) becomes (0, 4). The length of the axis enters twice: an
    // axis of length 2 would take off four times the projection and leave -3 times the component
    // instead of 0.
    m.def("deflate", &deflate, "data"_a, "axis"_a,
          "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
          "  data - (data @ axis) @ axis.T\n"
          "\n"
          "Caller is responsible for normalizing `axis`.\n"
          "\n"
          "Returns a matrix of the same shape as `data`.");
    m.def("orthogonal_svd", &orthogonal_svd, "data"_a, "weights"_a, "named_labels"_a,
          orthogonal_svd_doc);
    m.def("complete_rotation", &complete_rotation, "data"_a, "named_axes"_a, "named_labels"_a,
          complete_rotation_doc);
    m.def("means_rotation", &means_rotation, "points"_a, "group_pairs"_a, means_rotation_doc);
    m.def("generalized_means_rotation", &generalized_means_rotation, "V"_a, "x_model"_a,
          "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a, "x_subset"_a, "has_y"_a,
          "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a, "y_n_groups"_a,
          "n_lambda"_a = 50, "k_folds"_a = 5, "lasso_eps"_a = 0.01, gmr_doc);
    m.def("ccd_window", &ccd_window, "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);
    // The number of result columns depends on ordered: four codes give 6 columns without it and 16
    // with it, so the result must be paired with the matching connection key.
    m.def("accumulate_stanza", &accumulate_stanza, "codes"_a, "window_back"_a = 1,
          "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
          "Stanza-window accumulation.\n"
          "ordered=False (default): upper-tri co-occurrences, returns (n_rows \u00d7 "
          "choose_two(n_codes)).\n"
          "ordered=True: directed \u2014 focal row as response, prior window rows as ground,\n"
          "returns (n_rows \u00d7 n_codes\u00b2). window_forward is ignored when ordered=True.");
}
