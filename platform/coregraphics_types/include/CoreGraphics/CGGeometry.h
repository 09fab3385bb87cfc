// Our own declarations of the geometry records that screen and image code pass around: points,
// sizes and rectangles in double precision, origin at the lower left for drawing.
#pragma once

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
