// The network library's small error stack.
#include <algorithm>

#include "net/nl/nl.h"

void nlepepe(nlepctx* ctx, int err) {
  if (ctx == nullptr) return;
  if (ctx->count < 0 || ctx->count > NLEP_DEPTH) ctx->count = 0;
  if (ctx->count == NLEP_DEPTH) {
    // Keep the newest: the last error is what callers report.
    std::copy(ctx->errs + 1, ctx->errs + NLEP_DEPTH, ctx->errs);
    --ctx->count;
  }
  ctx->errs[ctx->count++] = err;
}

int nleptop(const nlepctx* ctx) {
  if (ctx == nullptr || ctx->count <= 0 || ctx->count > NLEP_DEPTH) return 0;
  return ctx->errs[ctx->count - 1];
}

void nlepclr(nlepctx* ctx) {
  if (ctx != nullptr) ctx->count = 0;
}
