// The vector kernels of ccd_window: lagged products of a conversation's
// turns, and the turns copied and centred. Compiled once per instruction
// set variant (libjov/isa.hpp).
#pragma once

#include <armadillo>

namespace jov {

// Block L of `cross` (pp x pp, column-major, blocks pp*pp apart) gains the
// sum over t < n - L of g_t h_{t+L}^T for L = 0 .. D, where g and h hold turn
// t in column t with its variables padded with zeros to pp, a multiple of 8.
// Polls for cancellation.
void lagged_products(const double* g, const double* h, arma::uword pp, arma::uword n, arma::uword D,
                     double* cross);

// Copies the n turns of raw (p variables each) into turns, padded with
// zeros to pp, and centres them by their means; total and squares receive
// each variable's centred sum and sum of squares.
void centre_turns(const double* raw, arma::uword p, arma::uword pp, arma::uword n, double* turns,
                  double* total, double* squares);

}  // namespace jov
