// The embedded network format: constant tensor, layer and weight tables.
#pragma once
#include <cstdint>

namespace nn {

struct TensorDesc {
  int32_t n, h, w, c;
};

struct LayerDesc {
  int32_t kind;
  int32_t input;
  int32_t input2;
  int32_t output;
  int32_t strideW;
  int32_t strideH;
  int32_t padMode;
  int32_t act;
  int32_t weightOffset;
  int32_t biasOffset;
  int32_t kernelH;
  int32_t kernelW;
};

// The values of LayerDesc::kind and LayerDesc::act. Each set is scoped (LayerKind::Conv2D,
// Activation::Relu) so that the two can use the same short names and nothing is added to nn
// itself; the enumerators stay plain int32_t values that compare with the int32_t fields.
// X11 defines None as a macro: it is set aside here so that this header compiles after any
// platform header (code that names LayerKind::None then must not see the macro either).
#pragma push_macro("None")
#undef None
struct LayerKind {
  enum Value : int32_t {
    None = 0,
    Conv2D = 1,
    DepthwiseConv2D = 2,
    HardSwish = 3,
    Relu = 4,
    Relu6 = 5,
    Sigmoid = 6,
    Add = 7,
    Mul = 8,
    Mean = 9,
    AveragePool2D = 10,
    MaxPool2D = 11,
    Resize = 12,
    Pad = 13,
    Reshape = 14,
    Concat = 15,
    TransposeConv2D = 16,
    DepthToSpace = 17,
  };
};

struct Activation {
  enum Value : int32_t {
    None = 0,
    Relu = 1,
    Relu6 = 2,
  };
};
#pragma pop_macro("None")

// One of a network's outputs: what it holds (names as the model's reference files use them)
// and its tensor.
struct NetOutput {
  const char* name;
  int32_t tensor;
};

struct NetDesc {
  const TensorDesc* tensors;
  int32_t tensorCount;
  const LayerDesc* layers;
  int32_t layerCount;
  const uint16_t* weights;  // binary16 bit patterns
  int32_t weightCount;
  int32_t inputIndex;
  int32_t outputIndex;
  int32_t secondOutputIndex;  // -1 with one output
  int32_t outputCount;
  // outputCount entries, the first two being outputIndex and secondOutputIndex; null in a
  // descriptor that only gives those two.
  const NetOutput* outputs;
};

extern const NetDesc kSegNetSquare;     // 256 x 256 x 3 -> 256 x 256 x 1 person probability
extern const NetDesc kSegNetLandscape;  // 144 x 256 x 3 -> 144 x 256 x 1
extern const NetDesc kFaceNet;          // 128 x 128 x 3 -> 896 x 16 regressors, 896 x 1 score logits
// MediaPipe's pose detector: 224 x 224 x 3 in [-1, 1] -> "regressors" 2254 x 12 (pixels of the
// input), "scores" 2254 x 1 logits.
extern const NetDesc kPoseDetector;
// MediaPipe's full-body landmark networks: 256 x 256 x 3 in [0, 1] -> "landmarks" 1 x 195
// (39 points x, y, z, visibility and presence logits), "presence" 1 x 1 after a sigmoid,
// "segmentation" 256 x 256 x 1 logits.
extern const NetDesc kPoseLite;
extern const NetDesc kPoseFull;

// Exact binary16 -> binary32 conversion.
float halfToFloat(uint16_t h);

}  // namespace nn
