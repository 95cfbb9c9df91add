// Driver: the serving loop of a contract program.
#pragma once

namespace tarvik::code {

class Contract;

class Driver {
 public:
  virtual ~Driver() = default;
  // Serve: connects the program to the node and serves calls on `contract`;
  // returns only when the program is to stop.
  virtual void Serve(Contract& contract) = 0;
};

}  // namespace tarvik::code
