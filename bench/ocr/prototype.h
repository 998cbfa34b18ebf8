#pragma once
// Experimental recognition pipelines, switched by options so that the benchmark can compare
// them on the same images. The chosen one lives in the server's OCR module.
#include <string>

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace ocrbench {

struct ProtoOptions {
  double scale = 1;          // upscaling of images narrower than `scale_below` pixels
  int scale_below = 2000;
  int psm = 3;               // page segmentation mode
  int thresholding = 0;      // thresholding_method: 0 Otsu, 1 Leptonica's tiled Otsu, 2 Sauvola
  bool do_invert = true;     // tessedit_do_invert
  bool gray = false;         // hand Tesseract a grey image instead of the colour one
  bool polarity = false;     // turn light-on-dark regions dark-on-light before recognition
  bool inverted_pass = false;  // a second pass on the inverted image, merged
  float min_conf = 0;        // words below this confidence are dropped (0: keep all)...
  float min_conf_long = 0;   // ...unless longer than one character and at least this
  bool reconstruct = false;  // grow background seeds into every connected flat pixel
  bool rules = false;        // remove thin horizontal and vertical rules
  bool wipe_edges = false;   // blank the edges between two backgrounds
  int dpi = 0;               // source resolution told to Tesseract; 0: let it estimate
  std::string extra;         // "name=value;..." further Tesseract variables
};

// Parses "scale=2,psm=11,thr=2,inv=0,gray=1,pol=1,pass2=1".
ProtoOptions parse_proto_options(const std::string& text);

// Recognises `pix` with an engine already initialised for English.
std::string proto_recognise(tesseract::TessBaseAPI& api, Pix* pix, const ProtoOptions& options);

}  // namespace ocrbench
