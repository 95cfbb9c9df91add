// bare-native-code-go: the bare yardstick of contract_process_bench written
// in Go, against Debian's grpc-go, so that our programs are measured beside
// a Go program of the same call shape in the same run. Like
// bench/bare_native_code.cc it has none of the runtime: it starts as a
// contract program does (TARVIK_CHAIN_ADDR, TARVIK_CODE_PORT) and gives each
// Call the same work on the wire:
//
//	GetCallArgs; then `gets` x GetObject(`key`) (both taken from the call's
//	arguments); then SetOutput(200, the last value read).
//
// Ping records the time; with no Ping for 3 s the program ends, so that one
// left behind by a killed benchmark goes away by itself.
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"google.golang.org/grpc"

	"tarvikbench/pb"
)

type bareNativeCode struct {
	pb.UnimplementedNativeCodeServer
	node pb.SyscallClient

	mu       sync.Mutex
	lastPing time.Time
}

func (s *bareNativeCode) Call(ctx context.Context, req *pb.NativeCallRequest) (*pb.NativeCallResponse, error) {
	header := &pb.SyscallHeader{Ctxid: req.GetCtxid()}
	args, err := s.node.GetCallArgs(context.Background(), &pb.GetCallArgsRequest{Header: header})
	if err != nil {
		return &pb.NativeCallResponse{}, nil
	}
	gets := 0
	var key []byte
	for _, a := range args.GetArgs() {
		switch a.GetKey() {
		case "gets":
			gets, _ = strconv.Atoi(string(a.GetValue()))
		case "key":
			key = a.GetValue()
		}
	}
	var value []byte
	for i := 0; i < gets; i++ {
		got, err := s.node.GetObject(context.Background(), &pb.GetRequest{Header: header, Key: key})
		if err != nil {
			break
		}
		value = got.GetValue()
	}
	s.node.SetOutput(context.Background(), &pb.SetOutputRequest{
		Header:   header,
		Response: &pb.Response{Status: 200, Body: value},
	})
	return &pb.NativeCallResponse{}, nil
}

func (s *bareNativeCode) Ping(context.Context, *pb.PingRequest) (*pb.PingResponse, error) {
	s.mu.Lock()
	s.lastPing = time.Now()
	s.mu.Unlock()
	return &pb.PingResponse{}, nil
}

// watchPings returns once no Ping has come for `timeout`.
func (s *bareNativeCode) watchPings(timeout time.Duration) {
	for {
		s.mu.Lock()
		left := timeout - time.Since(s.lastPing)
		s.mu.Unlock()
		if left < 0 {
			return
		}
		time.Sleep(left)
	}
}

func main() {
	chain := os.Getenv("TARVIK_CHAIN_ADDR")
	port := os.Getenv("TARVIK_CODE_PORT")
	if port == "" || !strings.HasPrefix(chain, "tcp://") {
		fmt.Fprintln(os.Stderr, "bare-native-code-go: needs TARVIK_CHAIN_ADDR=tcp://host:port and TARVIK_CODE_PORT")
		os.Exit(2)
	}
	conn, err := grpc.Dial(strings.TrimPrefix(chain, "tcp://"), grpc.WithInsecure(),
		grpc.WithDefaultCallOptions(grpc.MaxCallRecvMsgSize(4*1024*1024)))
	if err != nil {
		fmt.Fprintln(os.Stderr, "bare-native-code-go: node:", err)
		os.Exit(1)
	}
	listener, err := net.Listen("tcp", "127.0.0.1:"+port)
	if err != nil {
		fmt.Fprintf(os.Stderr, "bare-native-code-go: cannot listen on port %s: %v\n", port, err)
		os.Exit(1)
	}
	service := &bareNativeCode{node: pb.NewSyscallClient(conn), lastPing: time.Now()}
	server := grpc.NewServer()
	pb.RegisterNativeCodeServer(server, service)
	go server.Serve(listener)
	service.watchPings(3 * time.Second)
	fmt.Fprintln(os.Stderr, "bare-native-code-go: ping timeout")
	server.Stop()
}
