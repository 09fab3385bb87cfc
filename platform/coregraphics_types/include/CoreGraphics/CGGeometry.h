// Our own declarations of the geometry records that screen and image code pass around: points,
// sizes and rectangles in double precision, origin at the lower left for drawing.
#pragma once

#include <map>
#include <string>

using CGFloat = double;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};

struct CGSize {
  CGFloat width;
  CGFloat height;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return CGRect{{x, y}, {width, height}};
}

// A rectangle's dictionary representation, as attachments carry it: "X", "Y", "Width", "Height".
using CGRectDictionary = std::map<std::string, double>;

inline CGRectDictionary CGRectCreateDictionaryRepresentation(CGRect rect) {
  return {{"X", rect.origin.x}, {"Y", rect.origin.y}, {"Width", rect.size.width}, {"Height", rect.size.height}};
}

// False (and `rect` untouched) when one of the four numbers is missing.
inline bool CGRectMakeWithDictionaryRepresentation(const CGRectDictionary& dict, CGRect* rect) {
  const auto x = dict.find("X"), y = dict.find("Y"), w = dict.find("Width"), h = dict.find("Height");
  if (x == dict.end() || y == dict.end() || w == dict.end() || h == dict.end() || !rect) return false;
  *rect = CGRectMake(x->second, y->second, w->second, h->second);
  return true;
}
