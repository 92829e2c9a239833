/*
 * Builds a network from the engine's tables as a sequence of XNNPACK steps and runs them in order.
 * build cuts the layers into ranges, finds the tensors that need memory outside a runtime,
 * allocates them, and then makes each step either a subgraph runtime or, for a concatenation, a
 * set of copy operators. Steps communicate solely through those shared buffers, while tensors used
 * within one step are left to XNNPACK. Runtimes and copies hold raw pointers into the buffers, so
 * these are allocated first and must not be resized later. Errors travel up as false with a
 * message in `error`.
 */
#include "bench/xnn/xnn_net.h"

#include <algorithm>
#include <limits>

#include "nn/kernels.h"

namespace xnn_bench {

namespace {

// An infinite bound tells XNNPACK not to clamp on that side.
constexpr float kInf = std::numeric_limits<float>::infinity();
using nn::LayerKind;

// XNNPACK's image operators expect this order, with channels last.
std::vector<size_t> dimsOf(const nn::TensorDesc& t) {
  return {size_t(t.n), size_t(t.h), size_t(t.w), size_t(t.c)};
}

// The clamp bounds of a fused activation, as XNNPACK takes them.
std::pair<float, float> clampOf(int32_t act) {
  if (act == nn::Activation::Relu) return {0.0f, kInf};
  if (act == nn::Activation::Relu6) return {0.0f, 6.0f};
  return {-kInf, kInf};
}

// Padding before and after along one axis: SAME puts the odd one after, VALID none.
struct Pad2 {
  uint32_t before = 0, after = 0;
};
// SAME padding worked back from the output size. Kernel 3, stride 2, 256 in and 128 out need 3 + 2
// * 127 - 256 = 1, so 0 before and 1 after. The maximum with 0 covers strides wider than the
// kernel: kernel 1, stride 2, 4 in and 2 out would give -1.
Pad2 windowPad(bool same, int32_t k, int32_t stride, int32_t in, int32_t out) {
  Pad2 p;
  if (!same) return p;
  const int32_t total = std::max(0, k + stride * (out - 1) - in);
  p.before = uint32_t(total / 2);
  p.after = uint32_t(total - total / 2);
  return p;
}

// The inputs of a layer that reads tensors, in order.
std::vector<int32_t> layerInputs(const nn::LayerDesc& d) {
  std::vector<int32_t> in{d.input};
  // A negative index means the layer has no second input.
  if (d.input2 >= 0) in.push_back(d.input2);
  return in;
}

std::string layerName(size_t index, const nn::LayerDesc& d) {
  const nn::KernelEntry* k = nn::kernelFor(d.kind);
  return "layer " + std::to_string(index) + " (" + (k ? k->name : "kind " + std::to_string(d.kind)) + ")";
}

// Returns false so that a caller can record the message and leave in one statement. `error` may be
// null.
bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

bool ok(xnn_status s, std::string* error, const std::string& what) {
  return s == xnn_status_success || fail(error, what + ": XNNPACK status " + std::to_string(int(s)));
}

}  // namespace

// A table of outputs takes precedence if the network has one. Otherwise there is one output, plus
// a second if the count says so and its index is not negative.
std::vector<int32_t> outputTensors(const nn::NetDesc& net) {
  std::vector<int32_t> out;
  if (net.outputs) {
    for (int32_t k = 0; k < net.outputCount; ++k) out.push_back(net.outputs[k].tensor);
    return out;
  }
  out.push_back(net.outputIndex);
  if (net.outputCount >= 2 && net.secondOutputIndex >= 0) out.push_back(net.secondOutputIndex);
  return out;
}

// Runtimes and operators point into buffers and weights held by members, which are destroyed after
// this body, so the handles go first. Steps left half built by a failed build are covered too,
// since an unset runtime is skipped.
XnnNet::~XnnNet() {
  for (Step& s : steps_) {
    if (s.runtime) xnn_delete_runtime(s.runtime);
    for (xnn_operator_t op : s.copies) xnn_delete_operator(op);
  }
}

const float* XnnNet::tensor(int32_t index) const {
  // Null for a tensor that lives inside a runtime; network inputs and outputs have a buffer after
  // build.
  return buffers_[size_t(index)].empty() ? nullptr : buffers_[size_t(index)].data();
}

bool XnnNet::build(const nn::NetDesc& net, const std::vector<LayerRange>& groups, uint32_t runtimeFlags,
                   std::string* error) {
  // The step builders below read the network through this pointer, so it is set first.
  net_ = &net;
  const size_t layerCount = size_t(net.layerCount), tensorCount = size_t(net.tensorCount);
  std::vector<LayerRange> ranges = groups;
  if (ranges.empty()) {
    // As few steps as XNNPACK allows: cut only around each concatenation.
    size_t begin = 0;
    // Ten layers with a concatenation at 4 give the ranges 0 to 4, 4 to 5 and 5 to 10, the end not
    // included. The test on `begin` avoids an empty range when the network starts with a
    // concatenation or two follow each other.
    for (size_t i = 0; i < layerCount; ++i) {
      if (net.layers[i].kind != LayerKind::Concat) continue;
      if (begin < i) ranges.push_back({begin, i});
      ranges.push_back({i, i + 1});
      begin = i + 1;
    }
    if (begin < layerCount) ranges.push_back({begin, layerCount});
  }
  // Tensors that no layer writes, such as the network input, stay at -1 and so count as coming
  // from outside any step.
  producerStep_.assign(tensorCount, -1);
  isOutput_.assign(tensorCount, false);
  // Marks the tensors that need a buffer of ours because someone outside a single runtime reads or
  // writes them.
  std::vector<bool> crossing(tensorCount, false);
  for (int32_t t : outputTensors(net)) isOutput_[size_t(t)] = crossing[size_t(t)] = true;
  crossing[size_t(net.inputIndex)] = true;
  for (size_t s = 0; s < ranges.size(); ++s)
    for (size_t i = ranges[s].first; i < ranges[s].second; ++i) producerStep_[size_t(net.layers[i].output)] = int32_t(s);
  for (size_t s = 0; s < ranges.size(); ++s)
    for (size_t i = ranges[s].first; i < ranges[s].second; ++i)
      for (int32_t t : layerInputs(net.layers[i])) {
        // A tensor made in another step has to be handed over in memory. An input of a
        // concatenation needs an address in any case, since the copy operators work on plain
        // pointers.
        if (producerStep_[size_t(t)] != int32_t(s) || net.layers[i].kind == LayerKind::Concat)
          crossing[size_t(t)] = true;
      }
  // The copies need a destination as well, even if no other step reads the result.
  for (size_t s = 0; s < ranges.size(); ++s)
    if (ranges[s].second == ranges[s].first + 1 && net.layers[ranges[s].first].kind == LayerKind::Concat)
      crossing[size_t(net.layers[ranges[s].first].output)] = true;
  // All buffers get their final size before any step is built, because the steps store their
  // addresses.
  buffers_.assign(tensorCount, {});
  // XNNPACK may read XNN_EXTRA_BYTES past the end of an input.
  for (size_t t = 0; t < tensorCount; ++t)
    if (crossing[t]) buffers_[t].assign(nn::elementCount(net.tensors[t]) + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  // Sized once, since buildSubgraphStep works out its own index from the position of the step in
  // this vector.
  steps_.assign(ranges.size(), {});
  for (size_t s = 0; s < ranges.size(); ++s) {
    steps_[s].layers = ranges[s];
    // Looks at the first layer alone. A concatenation further inside a given group reaches
    // defineLayer, which refuses it.
    const bool concat = net.layers[ranges[s].first].kind == LayerKind::Concat;
    if (concat && ranges[s].second != ranges[s].first + 1)
      return fail(error, layerName(ranges[s].first, net.layers[ranges[s].first]) + ": a concatenation must be a step alone");
    if (!(concat ? buildConcatStep(steps_[s], error) : buildSubgraphStep(steps_[s], runtimeFlags, error))) return false;
  }
  return true;
}

bool XnnNet::buildSubgraphStep(Step& step, uint32_t runtimeFlags, std::string* error) {
  const nn::NetDesc& net = *net_;
  const int32_t self = int32_t(&step - steps_.data());
  std::vector<int32_t> touched, externals;
  for (size_t i = step.layers.first; i < step.layers.second; ++i) {
    for (int32_t t : layerInputs(net.layers[i])) touched.push_back(t);
    touched.push_back(net.layers[i].output);
  }
  // A tensor read by several layers must be defined once, so duplicates are removed.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  // Having a buffer is what makes a tensor external. Its position in this list is its external id,
  // and the list of values bound at the end follows the same order.
  for (int32_t t : touched)
    if (!buffers_[size_t(t)].empty()) externals.push_back(t);
  xnn_subgraph_t sg = nullptr;
  if (!ok(xnn_create_subgraph(uint32_t(externals.size()), 0, &sg), error, "xnn_create_subgraph")) return false;
  // Maps the engine's tensor index to the id XNNPACK assigned in this subgraph; the layer
  // definitions look their operands up here.
  std::vector<uint32_t> ids(size_t(net.tensorCount), XNN_INVALID_VALUE_ID);
  bool good = true;
  for (int32_t t : touched) {
    const auto ext = std::find(externals.begin(), externals.end(), t);
    const bool external = ext != externals.end();
    // A tensor this step writes is an output even if the step also reads it. One with a buffer but
    // another producer, or none, is an input, and the rest are internal with no flag.
    const uint32_t flags = !external ? 0
                           : producerStep_[size_t(t)] == self ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT
                                                              : XNN_VALUE_FLAG_EXTERNAL_INPUT;
    const std::vector<size_t> dims = dimsOf(net.tensors[t]);
    const uint32_t extId = external ? uint32_t(ext - externals.begin()) : XNN_INVALID_VALUE_ID;
    good = good && ok(xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(), nullptr, extId, flags,
                                              &ids[size_t(t)]),
                      error, "tensor " + std::to_string(t));
  }
  // Stops at the first failure, so `error` keeps the message of the layer that caused it.
  for (size_t i = step.layers.first; good && i < step.layers.second; ++i) good = defineLayer(sg, i, ids, error);
  // Without a thread pool XNNPACK works on the calling thread, as the timing by thread CPU time
  // requires.
  good = good && ok(xnn_create_runtime_v2(sg, /*threadpool=*/nullptr, runtimeFlags, &step.runtime), error,
                    "xnn_create_runtime_v2 for layers " + std::to_string(step.layers.first) + ".." +
                        std::to_string(step.layers.second - 1));
  // The runtime does not need the subgraph once it is created, so it is released here on success
  // and failure alike.
  xnn_delete_subgraph(sg);
  if (!good) return false;
  std::vector<xnn_external_value> values;
  for (size_t e = 0; e < externals.size(); ++e) values.push_back({uint32_t(e), buffers_[size_t(externals[e])].data()});
  // Binds the buffer addresses once. Later runs just invoke the runtime, with no setup inside the
  // timed passes.
  return ok(xnn_setup_runtime(step.runtime, values.size(), values.data()), error, "xnn_setup_runtime");
}

// Joins the inputs with strided copies. Along channels, inputs of 2x2x8 and 2x2x16 into 2x2x24
// become 4 pixels with stride 24: the first copy writes 8 values at offset 0, the second 16 at
// offset 8. In the other case inputs of 10 and 20 elements are single runs at offsets 0 and 10.
bool XnnNet::buildConcatStep(Step& step, std::string* error) {
  const nn::NetDesc& net = *net_;
  const nn::LayerDesc& d = net.layers[step.layers.first];
  const std::vector<int32_t> inputs = layerInputs(d);
  const nn::TensorDesc& out = net.tensors[d.output];
  const bool channels = d.strideW == 3;
  // Along channels: every input pixel's channels into its slice of the output pixel. Otherwise
  // the whole inputs one behind the other: one "pixel" per input.
  size_t pixels = channels ? size_t(out.n) * out.h * out.w : 1, offset = 0;
  const size_t outStride = channels ? size_t(out.c) : nn::elementCount(out);
  for (int32_t t : inputs) {
    const nn::TensorDesc& in = net.tensors[t];
    const size_t width = channels ? size_t(in.c) : nn::elementCount(in);
    // Checked before the copy is set up, because an input that is too wide would write past its
    // slice or past the output buffer.
    if ((channels && nn::elementCount(in) != pixels * width) || offset + width > outStride)
      return fail(error, layerName(step.layers.first, d) + ": input shapes do not add up to the output");
    xnn_operator_t op = nullptr;
    if (!ok(xnn_create_copy_nc_x32(width, width, outStride, 0, &op), error, "xnn_create_copy_nc_x32")) return false;
    // Stored before the setup call, so the destructor frees the operator if that call fails.
    step.copies.push_back(op);
    if (!ok(xnn_setup_copy_nc_x32(op, pixels, buffers_[size_t(t)].data(), buffers_[size_t(d.output)].data() + offset,
                                  nullptr),
            error, "xnn_setup_copy_nc_x32"))
      return false;
    offset += width;
  }
  // Too little input would leave part of the output unwritten at its initial zeros.
  if (offset != outStride) return fail(error, layerName(step.layers.first, d) + ": inputs do not fill the output");
  return true;
}

// Widens the engine's half-precision weights to the floats XNNPACK is given. The values are copied
// in stored order, so `dims` must describe the layout the engine keeps them in.
uint32_t XnnNet::staticTensor(xnn_subgraph_t sg, std::vector<size_t> dims, int32_t halfOffset) {
  size_t count = 1;
  for (size_t x : dims) count *= x;
  std::vector<float> values(count, 0.0f);  // a bias at offset -1 is zeros
  if (halfOffset >= 0)
    for (size_t k = 0; k < count; ++k) values[k] = nn::halfToFloat(net_->weights[size_t(halfOffset) + k]);
  // XNNPACK refers to static data by pointer, so the values are kept in a member. Moving the
  // vector keeps its heap block, and pointers handed out earlier remain good as more are added.
  statics_.push_back(std::move(values));
  uint32_t id = XNN_INVALID_VALUE_ID;
  if (xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(), statics_.back().data(),
                              XNN_INVALID_VALUE_ID, 0, &id) != xnn_status_success)
    return XNN_INVALID_VALUE_ID;
  return id;
}

// Maps the three kinds of convolution. The padding is derived from the tensor shapes, and sizes
// XNNPACK would compute differently are refused here, before any convolution is defined.
bool XnnNet::defineWeighted(xnn_subgraph_t sg, size_t index, const std::vector<uint32_t>& ids, std::string* error) {
  const nn::LayerDesc& d = net_->layers[index];
  const nn::TensorDesc &in = net_->tensors[d.input], &out = net_->tensors[d.output];
  const std::string name = layerName(index, d);
  const uint32_t x = ids[size_t(d.input)], y = ids[size_t(d.output)];
  const uint32_t kh = uint32_t(d.kernelH), kw = uint32_t(d.kernelW), sh = uint32_t(d.strideH), sw = uint32_t(d.strideW);
  const auto [lo, hi] = clampOf(d.act);
  const uint32_t bias = staticTensor(sg, {size_t(out.c)}, d.biasOffset);
  if (d.kind == LayerKind::TransposeConv2D) {
    // Padding from the shapes, as the engine derives it; the adjustment makes up the rest.
    const int32_t th = std::max(0, d.kernelH + d.strideH * (in.h - 1) - out.h);
    const int32_t tw = std::max(0, d.kernelW + d.strideW * (in.w - 1) - out.w);
    // Kernel 3, stride 2, 16 in and 32 out give a padding of 3 + 30 - 32 = 1 and an adjustment of
    // 0. Kernel 2, stride 3, 4 in and 12 out need no padding and an adjustment of 1. XNNPACK
    // requires the adjustment to be smaller than the stride.
    const int32_t ah = out.h - (d.strideH * (in.h - 1) + d.kernelH - th);
    const int32_t aw = out.w - (d.strideW * (in.w - 1) + d.kernelW - tw);
    if (ah < 0 || aw < 0 || ah >= d.strideH || aw >= d.strideW) return fail(error, name + ": output size unreachable");
    const uint32_t filter = staticTensor(sg, {size_t(out.c), kh, kw, size_t(in.c)}, d.weightOffset);
    // The padding arguments go top, right, bottom, left, so the larger half of an odd total falls
    // to the right and the bottom.
    return ok(xnn_define_deconvolution_2d(sg, uint32_t(th / 2), uint32_t(tw - tw / 2), uint32_t(th - th / 2),
                                          uint32_t(tw / 2), uint32_t(ah), uint32_t(aw), kh, kw, sh, sw, 1, 1, 1,
                                          size_t(in.c), size_t(out.c), -kInf, kInf, x, filter, bias, y, 0),
              error, name);
  }
  // A 1x1 stride-1 convolution reads pixel p for output p whatever padMode says.
  const bool pointwise = kh == 1 && kw == 1 && sh == 1 && sw == 1;
  const bool same = d.padMode == 0 && !pointwise;
  const Pad2 ph = windowPad(same, d.kernelH, d.strideH, in.h, out.h);
  const Pad2 pw = windowPad(same, d.kernelW, d.strideW, in.w, out.w);
  // XNNPACK derives the output size itself, so it must come to ours: (256 + 0 + 1 - 3) / 2 + 1 =
  // 128 for the SAME case with kernel 3 and stride 2. The 64-bit type keeps the sum signed if the
  // kernel is larger than the padded input.
  if ((int64_t(in.h) + ph.before + ph.after - kh) / sh + 1 != out.h ||
      (int64_t(in.w) + pw.before + pw.after - kw) / sw + 1 != out.w)
    return fail(error, name + ": output size differs from XNNPACK's");
  if (d.kind == LayerKind::DepthwiseConv2D) {
    if (in.c != out.c) return fail(error, name + ": depth multiplier other than 1");
    const uint32_t filter = staticTensor(sg, {1, kh, kw, size_t(out.c)}, d.weightOffset);
    return ok(xnn_define_depthwise_convolution_2d(sg, ph.before, pw.after, ph.after, pw.before, kh, kw, sh, sw, 1, 1, 1,
                                                  size_t(in.c), lo, hi, x, filter, bias, y, 0),
              error, name);
  }
  // One filter per output channel, then height, width and input channels; the depthwise filter
  // above has a leading 1 and its channels last.
  const uint32_t filter = staticTensor(sg, {size_t(out.c), kh, kw, size_t(in.c)}, d.weightOffset);
  return ok(xnn_define_convolution_2d(sg, ph.before, pw.after, ph.after, pw.before, kh, kw, sh, sw, 1, 1, 1,
                                      size_t(in.c), size_t(out.c), lo, hi, x, filter, bias, y, 0),
            error, name);
}

// Translates one layer into a node of the subgraph. Several kinds reuse fields of the layer for
// other purposes, so what strideW, strideH, padMode and weightOffset mean depends on the case. A
// layer that cannot be expressed fails the whole build instead of being approximated.
bool XnnNet::defineLayer(xnn_subgraph_t sg, size_t index, const std::vector<uint32_t>& ids, std::string* error) {
  const nn::LayerDesc& d = net_->layers[index];
  const nn::TensorDesc &in = net_->tensors[d.input], &out = net_->tensors[d.output];
  const std::string name = layerName(index, d);
  const uint32_t x = ids[size_t(d.input)], y = ids[size_t(d.output)];
  const auto [lo, hi] = clampOf(d.act);
  switch (d.kind) {
    case LayerKind::Conv2D:
    case LayerKind::DepthwiseConv2D:
    case LayerKind::TransposeConv2D: return defineWeighted(sg, index, ids, error);
    case LayerKind::HardSwish: return ok(xnn_define_hardswish(sg, x, y, 0), error, name);
    case LayerKind::Relu: return ok(xnn_define_clamp(sg, 0.0f, kInf, x, y, 0), error, name);
    case LayerKind::Relu6: return ok(xnn_define_clamp(sg, 0.0f, 6.0f, x, y, 0), error, name);
    case LayerKind::Sigmoid: return ok(xnn_define_sigmoid(sg, x, y, 0), error, name);
    case LayerKind::Add:
    case LayerKind::Mul: {
      // A c-element input is broadcast over the pixels: XNNPACK's broadcasting needs it 1x1x1xc.
      for (int32_t t : {d.input, d.input2}) {
        // An input of the output's full size passes directly; one of 1x1x1x64 passes against an
        // output of 1x32x32x64.
        const nn::TensorDesc& s = net_->tensors[t];
        if (nn::elementCount(s) != nn::elementCount(out) && (s.n != 1 || s.h != 1 || s.w != 1 || s.c != out.c))
          return fail(error, name + ": broadcast input not shaped 1x1x1xc");
      }
      const uint32_t x2 = ids[size_t(d.input2)];
      return ok(d.kind == LayerKind::Add ? xnn_define_add2(sg, lo, hi, x, x2, y, 0)
                                         : xnn_define_multiply2(sg, lo, hi, x, x2, y, 0),
                error, name);
    }
    case LayerKind::Mean: return ok(xnn_define_global_average_pooling_2d(sg, -kInf, kInf, x, y, 0), error, name);
    case LayerKind::AveragePool2D:
    case LayerKind::MaxPool2D: {
      const Pad2 ph = windowPad(d.padMode == 0, d.kernelH, d.strideH, in.h, out.h);
      const Pad2 pw = windowPad(d.padMode == 0, d.kernelW, d.strideW, in.w, out.w);
      const uint32_t kh = uint32_t(d.kernelH), kw = uint32_t(d.kernelW), sh = uint32_t(d.strideH),
                     sw = uint32_t(d.strideW);
      return ok(d.kind == LayerKind::MaxPool2D
                    ? xnn_define_max_pooling_2d(sg, ph.before, pw.after, ph.after, pw.before, kh, kw, sh, sw, 1, 1, lo,
                                                hi, x, y, 0)
                    : xnn_define_average_pooling_2d(sg, ph.before, pw.after, ph.after, pw.before, kh, kw, sh, sw, lo,
                                                    hi, x, y, 0),
                error, name);
    }
    case LayerKind::Resize: {
      if (d.padMode == 1) return fail(error, name + ": XNNPACK has no nearest-neighbour resize");
      if (d.strideW && d.strideH) return fail(error, name + ": align-corners with half-pixel centres");
      // strideW set asks for aligned corners and strideH for half-pixel centres, which is what
      // XNNPACK does without a flag. With neither set the legacy mode is used.
      const uint32_t flags = d.strideW ? XNN_FLAG_ALIGN_CORNERS : d.strideH ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
      return ok(xnn_define_static_resize_bilinear_2d(sg, size_t(out.h), size_t(out.w), x, y, flags), error, name);
    }
    case LayerKind::Pad: {
      // For this kind strideW, padMode and weightOffset hold the padding before along height,
      // width and channels. The padding after is what the shapes leave over: 64 rows in, 67 out
      // and 1 before leave 2 after.
      const size_t pre[4] = {0, size_t(d.strideW), size_t(d.padMode), size_t(d.weightOffset)};
      const size_t post[4] = {size_t(out.n - in.n), size_t(out.h - in.h - d.strideW), size_t(out.w - in.w - d.padMode),
                              size_t(out.c - in.c - d.weightOffset)};
      return ok(xnn_define_static_constant_pad(sg, pre, post, 0.0f, x, y, 0), error, name);
    }
    case LayerKind::Reshape: {
      // A reshape moves no data, so only the element counts have to match, not the individual
      // dimensions.
      if (nn::elementCount(in) != nn::elementCount(out)) return fail(error, name + ": element counts differ");
      const std::vector<size_t> dims = dimsOf(out);
      return ok(xnn_define_static_reshape(sg, dims.size(), dims.data(), x, y, 0), error, name);
    }
    case LayerKind::DepthToSpace:
      // For this kind strideW is the block size.
      return ok(xnn_define_depth_to_space(sg, x, y, uint32_t(d.strideW), 0), error, name);
    default: return fail(error, name + ": no XNNPACK mapping");
  }
}

// A step has either a runtime or copies, so one of the two lines does nothing. BM_Layers calls
// this directly to time single steps; the steps before it must already have run, as it reads what
// they left in the buffers.
void XnnNet::runStep(size_t step) {
  Step& s = steps_[step];
  if (s.runtime) xnn_invoke_runtime(s.runtime);
  for (xnn_operator_t op : s.copies) xnn_run_operator(op, nullptr);
}

void XnnNet::run() {
  // The ranges follow the layer order, so a step's inputs are complete before it starts.
  for (size_t s = 0; s < steps_.size(); ++s) runStep(s);
}

}  // namespace xnn_bench
