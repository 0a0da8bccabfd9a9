// A peer of the validator's in-memory verification written the way a Go
// producer or auditor would write it: the batch file read with encoding/json,
// then, timed, each line's form made by encoding/json (whose escaping and
// number forms are the line form's) and hashed into one SHA-256, and the two
// line rules checked. It prints the nanoseconds per line of the best of
// -runs runs and the root, which must be the batch's.
//
//	apt-get install golang-go
//	build-bench/bench/make_batch 1000000 /tmp/batch.json
//	(cd bench/go_peer && go run . -file /tmp/batch.json)   # its own module
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"os"
	"time"
)

type payoutLine struct {
	ProviderID string  `json:"provider_id"`
	PowZORV    float64 `json:"pow_zorv"`
	AiZORV     float64 `json:"ai_zorv"`
	TotalZORV  float64 `json:"total_zorv"`
}

type payoutBatch struct {
	Epoch   int64        `json:"epoch"`
	Root    string       `json:"root"`
	Payouts []payoutLine `json:"payouts"`
}

func verify(b *payoutBatch) (string, error) {
	h := sha256.New()
	var fault error
	for i := range b.Payouts {
		l := &b.Payouts[i]
		form, err := json.Marshal(l)
		if err == nil {
			h.Write(form)
		}
		if fault == nil {
			if l.PowZORV < 0 || l.AiZORV < 0 {
				fault = fmt.Errorf("negative payout for %s", l.ProviderID)
			} else if sum := l.PowZORV + l.AiZORV; math.Abs(sum-l.TotalZORV) > 1e-9 {
				fault = fmt.Errorf("total mismatch for %s: %.6f != %.6f", l.ProviderID, l.TotalZORV, sum)
			}
		}
	}
	root := hex.EncodeToString(h.Sum(nil))
	if root != b.Root {
		return root, fmt.Errorf("root mismatch: got %s want %s", root, b.Root)
	}
	return root, fault
}

func main() {
	file := flag.String("file", "", "a batch file")
	runs := flag.Int("runs", 5, "timed runs")
	flag.Parse()
	data, err := os.ReadFile(*file)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var b payoutBatch
	if err := json.Unmarshal(data, &b); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	best := time.Duration(math.MaxInt64)
	var root string
	for r := 0; r < *runs; r++ {
		start := time.Now()
		got, err := verify(&b)
		took := time.Since(start)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		root = got
		if took < best {
			best = took
		}
	}
	fmt.Printf("go encoding/json peer: %d lines, %.1f ns/line (best of %d), root %s\n",
		len(b.Payouts), float64(best.Nanoseconds())/float64(len(b.Payouts)), *runs, root)
}
