module zorvik/bench/go_peer

go 1.19
