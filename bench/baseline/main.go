// A plain reference server for the gallery load figures: the obvious way to serve the same
// routes with the standard library only (net/http, encoding/json, one sync.RWMutex, the whole
// file rewritten with os.WriteFile under the lock, no fsync). It is a yardstick for
// bench/gallery_load.py, not part of the service.
//
//	go run bench/baseline/main.go -addr 127.0.0.1:4100 -file /tmp/gallery.json
package main

import (
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

type item struct {
	JobID          string   `json:"jobId"`
	ModelID        string   `json:"modelId"`
	ModelName      string   `json:"modelName"`
	Prompt         string   `json:"prompt"`
	NegativePrompt string   `json:"negativePrompt,omitempty"`
	Type           string   `json:"type"`
	IsNSFW         bool     `json:"isNsfw"`
	IsPublic       bool     `json:"isPublic"`
	WalletAddress  string   `json:"walletAddress,omitempty"`
	CreatedAt      int64    `json:"createdAt"`
	GenerationIDs  []string `json:"generationIds,omitempty"`
	MediaURLs      []string `json:"mediaUrls,omitempty"`
}

type page struct {
	Items      []item `json:"items"`
	Total      int    `json:"total"`
	HasMore    bool   `json:"hasMore"`
	NextOffset int    `json:"nextOffset"`
}

type store struct {
	mu    sync.RWMutex
	items []item
	path  string
}

func (s *store) add(it item) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, x := range s.items {
		if x.JobID == it.JobID {
			return
		}
	}
	it.CreatedAt = time.Now().UnixMilli()
	s.items = append([]item{it}, s.items...)
	if len(s.items) > 500 {
		s.items = s.items[:500]
	}
	if data, err := json.MarshalIndent(s.items, "", "  "); err == nil {
		_ = os.WriteFile(s.path, data, 0o644)
	}
}

func (s *store) list(limit, offset int) page {
	s.mu.RLock()
	defer s.mu.RUnlock()
	var kept []item
	for _, x := range s.items {
		if x.IsPublic {
			kept = append(kept, x)
		}
	}
	p := page{Items: []item{}, Total: len(kept), NextOffset: offset}
	if offset >= len(kept) {
		return p
	}
	end := offset + limit
	if end > len(kept) {
		end = len(kept)
	}
	p.Items = append(p.Items, kept[offset:end]...)
	p.HasMore, p.NextOffset = end < len(kept), end
	return p
}

func (s *store) get(id string) (item, bool) {
	s.mu.RLock()
	defer s.mu.RUnlock()
	for _, x := range s.items {
		if x.JobID == id {
			return x, true
		}
	}
	return item{}, false
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:4100", "listen address")
	path := flag.String("file", "gallery.json", "gallery file")
	flag.Parse()
	s := &store{path: *path}
	if data, err := os.ReadFile(*path); err == nil {
		_ = json.Unmarshal(data, &s.items)
	}
	http.HandleFunc("/api/gallery", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			limit, err := strconv.Atoi(r.URL.Query().Get("limit"))
			if err != nil || limit < 1 || limit > 100 {
				limit = 25
			}
			offset, err := strconv.Atoi(r.URL.Query().Get("offset"))
			if err != nil || offset < 0 {
				offset = 0
			}
			writeJSON(w, 200, s.list(limit, offset))
		case http.MethodPost:
			var it item
			if err := json.NewDecoder(r.Body).Decode(&it); err != nil {
				writeJSON(w, 400, map[string]any{"error": err.Error(), "status": 400})
				return
			}
			s.add(it)
			writeJSON(w, 200, map[string]any{"success": true, "message": "Added to gallery"})
		default:
			w.WriteHeader(405)
		}
	})
	http.HandleFunc("/api/gallery/", func(w http.ResponseWriter, r *http.Request) {
		id := strings.TrimPrefix(r.URL.Path, "/api/gallery/")
		if it, ok := s.get(id); ok {
			writeJSON(w, 200, it)
			return
		}
		writeJSON(w, 404, map[string]any{"error": "gallery item not found", "status": 404})
	})
	log.Fatal(http.ListenAndServe(*addr, nil))
}
