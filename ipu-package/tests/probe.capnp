# A message shape for placement tests: pointers of several kinds at the root and in nested structs.
@0xe7a4b1cf2c1a5d10;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu_schema::probe");

struct Probe {
  p0 @0 :Data;
  p1 @1 :Pair;
  p2 @2 :Data;
  p3 @3 :Data;
  p4 @4 :Data;
  p5 @5 :Data;
  p6 @6 :Single;
  p7 @7 :Text;
}

struct Pair {
  a @0 :Data;
  b @1 :Data;
}

struct Single {
  a @0 :Data;
}
