// Go yardstick for the gallery service's performance figures.
//
// This is NOT an implementation to be tested: it is the plain, standard-library
// way of serving the few routes that bench.py loads, written from the
// service's documented behaviour, so that
// the C++ service can be measured against a widely used, plainly written HTTP
// JSON service doing the same work.
//
// Standard library only. Build offline:
//
//	GO111MODULE=off GOPROXY=off go build -o baseline main.go
//
// What it serves (everything else in the route table answers 501):
//
//	GET    /health                      {"status":"ok"}                   
//	GET    /api/gallery                 paged public listing             
//	POST   /api/gallery                 publish: add at front, keep 500,  
//	                                    rewrite the whole file, indented,
//	                                    in place, no fsync, under the
//	                                    exclusive lock
//	GET    /api/gallery/{id}            one item                         
//	GET    /api/gallery/wallet/{wallet} one wallet's items               
//	DELETE /api/gallery/{id}            delete by owner                  
//	GET    /api/models                  presets + live statistics         
//	                                    (registry always off: chainSource
//	                                    false, onChain false), 15 s deadline,
//	                                    502 on failure, views sorted by
//	                                    displayName
//	GET    /api/models/{id}             one view, or 404 "model %s not found"
//	GET    /api/jobs/{id}               Kelvo status call, JobView         
//	                                    (20 s deadline, 502 on failure)
//
// Outbound calls go through one shared http.Client whose Transport keeps up to
// 512 idle keep-alive connections per host (the default of 2 would make most
// calls open a new connection under 64 concurrent requests); every answer body
// is read to its end, so the connection goes back to the pool.
//
// CORS layer and router follow the service (Vary: Origin on every actual request,
// "*" origins by default, 404 text body, 405 with Allow lines).
//
// Known deviation, irrelevant to the benchmark data: Go 1.19's encoder writes
// backspace and form feed inside strings as \u0008 and \u000c where the service
// asks for \b and \f. The generated gallery holds neither character.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

// ---------------------------------------------------------------------------
// configuration
// ---------------------------------------------------------------------------

type Config struct {
	Address          string
	APIBaseURL       string
	ClientAgent      string
	ModelPresetPath  string
	AllowedOrigins   []string
	GalleryStorePath string
}

func getEnv(key, fallback string) string {
	v := strings.TrimSpace(os.Getenv(key))
	if v == "" {
		return fallback
	}
	return v
}

func splitAndClean(raw string) []string {
	if raw == "" {
		return nil
	}
	out := []string{}
	for _, p := range strings.Split(raw, ",") {
		p = strings.TrimSpace(p)
		if p != "" {
			out = append(out, p)
		}
	}
	return out
}

func loadConfig() Config {
	return Config{
		Address:          getEnv("GALLERY_SERVER_ADDR", ":4000"),
		APIBaseURL:       getEnv("KELVO_API_URL", "http://127.0.0.1:9/api/v2"),
		ClientAgent:      getEnv("KELVO_CLIENT_AGENT", "KELVO-Art-Gallery:v2"),
		ModelPresetPath:  getEnv("MODEL_PRESETS_PATH", "./server/config/model_presets.json"),
		AllowedOrigins:   splitAndClean(os.Getenv("GALLERY_ALLOWED_ORIGINS")),
		GalleryStorePath: getEnv("GALLERY_STORE_PATH", "./data/gallery.json"),
	}
}

// ---------------------------------------------------------------------------
// gallery store
// ---------------------------------------------------------------------------

type GalleryItem struct {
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

type ListResult struct {
	Items      []GalleryItem `json:"items"`
	Total      int           `json:"total"`
	HasMore    bool          `json:"hasMore"`
	NextOffset int           `json:"nextOffset"`
}

type Store struct {
	mu       sync.RWMutex
	items    []GalleryItem
	filePath string
	maxItems int
}

func NewStore(filePath string, maxItems int) *Store {
	s := &Store{filePath: filePath, maxItems: maxItems}
	s.load()
	return s
}

func (s *Store) load() {
	if s.filePath == "" {
		return
	}
	data, err := os.ReadFile(s.filePath)
	if err != nil {
		return
	}
	var items []GalleryItem
	if err := json.Unmarshal(data, &items); err != nil {
		return
	}
	s.items = items
}

// save writes the whole list, indented, in place (create 0644 or truncate),
// without fsync. Called with the exclusive lock held. Failures are dropped.
func (s *Store) save() {
	if s.filePath == "" {
		return
	}
	items := s.items
	if items == nil {
		items = []GalleryItem{}
	}
	data, err := json.MarshalIndent(items, "", "  ")
	if err != nil {
		return
	}
	_ = os.WriteFile(s.filePath, data, 0o644)
}

func (s *Store) Add(item GalleryItem) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, it := range s.items {
		if it.JobID == item.JobID {
			return
		}
	}
	if item.CreatedAt == 0 {
		item.CreatedAt = time.Now().UnixMilli()
	}
	s.items = append([]GalleryItem{item}, s.items...)
	if len(s.items) > s.maxItems {
		s.items = s.items[:s.maxItems]
	}
	s.save()
}

func (s *Store) List(typeFilter string, limit, offset int) ListResult {
	s.mu.RLock()
	defer s.mu.RUnlock()
	if limit <= 0 {
		limit = 25
	}
	if offset < 0 {
		offset = 0
	}
	page := make([]GalleryItem, 0, limit)
	total := 0
	for _, it := range s.items {
		if !it.IsPublic {
			continue
		}
		if typeFilter != "" && typeFilter != "all" && it.Type != typeFilter {
			continue
		}
		if total >= offset && total < offset+limit {
			page = append(page, it)
		}
		total++
	}
	if offset >= total {
		return ListResult{Items: []GalleryItem{}, Total: total, HasMore: false, NextOffset: offset}
	}
	end := offset + limit
	if end > total {
		end = total
	}
	return ListResult{Items: page, Total: total, HasMore: end < total, NextOffset: end}
}

func (s *Store) ListByWallet(wallet string, limit int) []GalleryItem {
	s.mu.RLock()
	defer s.mu.RUnlock()
	out := []GalleryItem{}
	if wallet == "" {
		return out
	}
	w := strings.ToLower(wallet)
	for _, it := range s.items {
		if limit > 0 && len(out) >= limit {
			break
		}
		if strings.ToLower(it.WalletAddress) == w {
			out = append(out, it)
		}
	}
	return out
}

func (s *Store) Get(jobID string) (GalleryItem, bool) {
	s.mu.RLock()
	defer s.mu.RUnlock()
	for _, it := range s.items {
		if it.JobID == jobID {
			return it, true
		}
	}
	return GalleryItem{}, false
}

func (s *Store) Remove(jobID string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i, it := range s.items {
		if it.JobID == jobID {
			s.items = append(s.items[:i:i], s.items[i+1:]...)
			s.save()
			return true
		}
	}
	return false
}

// ---------------------------------------------------------------------------
// model presets and catalogue
// ---------------------------------------------------------------------------

type RangeInt struct {
	Min  int64 `json:"min"`
	Max  int64 `json:"max"`
	Step int64 `json:"step"`
}

type RangeFloat struct {
	Min  float64 `json:"min"`
	Max  float64 `json:"max"`
	Step float64 `json:"step"`
}

type ModelDefaults struct {
	Width     int64   `json:"width,omitempty"`
	Height    int64   `json:"height,omitempty"`
	Steps     int64   `json:"steps,omitempty"`
	CfgScale  float64 `json:"cfgScale,omitempty"`
	Sampler   string  `json:"sampler,omitempty"`
	Scheduler string  `json:"scheduler,omitempty"`
	Denoise   float64 `json:"denoise,omitempty"`
	Length    int64   `json:"length,omitempty"`
	FPS       int64   `json:"fps,omitempty"`
	Tiling    bool    `json:"tiling,omitempty"`
	HiresFix  bool    `json:"hiresFix,omitempty"`
}

type ModelLimits struct {
	Width    *RangeInt   `json:"width,omitempty"`
	Height   *RangeInt   `json:"height,omitempty"`
	Steps    *RangeInt   `json:"steps,omitempty"`
	CfgScale *RangeFloat `json:"cfgScale,omitempty"`
	Length   *RangeInt   `json:"length,omitempty"`
	FPS      *RangeInt   `json:"fps,omitempty"`
}

type ModelPreset struct {
	ID           string        `json:"id"`
	DisplayName  string        `json:"displayName"`
	Type         string        `json:"type"`
	Description  string        `json:"description"`
	Tags         []string      `json:"tags"`
	Samplers     []string      `json:"samplers"`
	Schedulers   []string      `json:"schedulers"`
	Capabilities []string      `json:"capabilities"`
	Defaults     ModelDefaults `json:"defaults"`
	Limits       ModelLimits   `json:"limits"`
}

// Catalog is read-only after start; the views only read the presets, so no copies are made.
type Catalog struct {
	items map[string]ModelPreset
}

func loadCatalog(raw []byte) (*Catalog, error) {
	var presets []ModelPreset
	if err := json.Unmarshal(raw, &presets); err != nil {
		return nil, err
	}
	c := &Catalog{items: map[string]ModelPreset{}}
	for _, p := range presets {
		if p.ID != "" {
			c.items[p.ID] = p
		}
	}
	return c, nil
}

// ---------------------------------------------------------------------------
// Kelvo API client: statistics and status calls
// ---------------------------------------------------------------------------

type ModelStatus struct {
	Name        string          `json:"name"`
	Performance json.RawMessage `json:"performance"`
	Queued      json.RawMessage `json:"queued"`
	Jobs        json.RawMessage `json:"jobs"`
	Eta         json.RawMessage `json:"eta"`
	Type        string          `json:"type"`
	Count       json.RawMessage `json:"count"`
}

func parseFloat(raw json.RawMessage) float64 {
	if len(raw) == 0 {
		return 0
	}
	var f float64
	if err := json.Unmarshal(raw, &f); err == nil {
		return f
	}
	var s string
	if err := json.Unmarshal(raw, &s); err == nil {
		if v, err := strconv.ParseFloat(s, 64); err == nil {
			return v
		}
	}
	return 0
}

func (m ModelStatus) ParseCount() int64  { return int64(parseFloat(m.Count)) }
func (m ModelStatus) ParseQueued() int64 { return int64(parseFloat(m.Queued)) }
func (m ModelStatus) ParseETA() float64  { return parseFloat(m.Eta) }

type Generation struct {
	ID       string      `json:"id"`
	Img      string      `json:"img"`
	ImgURL   string      `json:"img_url"`
	Image    string      `json:"image"`
	Mime     string      `json:"mime"`
	Seed     interface{} `json:"seed"`
	WorkerID string      `json:"worker_id"`
	Worker   string      `json:"worker_name"`
	State    string      `json:"state"`
	Video    string      `json:"video"`
}

type JobStatusResponse struct {
	ID            string       `json:"id"`
	Done          bool         `json:"done"`
	Faulted       bool         `json:"faulted"`
	Processing    int64        `json:"processing"`
	Finished      int64        `json:"finished"`
	Waiting       int64        `json:"waiting"`
	QueuePosition int64        `json:"queue_position"`
	WaitTime      float64      `json:"wait_time"`
	Message       string       `json:"message"`
	Generations   []Generation `json:"generations"`
}

type KelvoClient struct {
	baseURL     string
	clientAgent string
	httpClient  *http.Client
}

// NewClient: one shared client, 30 s per exchange, keep-alive pool large enough for
// every concurrent request thread (Go's default keeps only 2 idle connections per host).
func NewClient(baseURL, clientAgent string) *KelvoClient {
	tr := http.DefaultTransport.(*http.Transport).Clone()
	tr.MaxIdleConns = 512
	tr.MaxIdleConnsPerHost = 512
	tr.IdleConnTimeout = 90 * time.Second
	return &KelvoClient{baseURL: baseURL, clientAgent: clientAgent,
		httpClient: &http.Client{Timeout: 30 * time.Second, Transport: tr}}
}

// get sends one GET with the Client-Agent header and reads the whole answer body
// (a read error is not reported: whatever was read is the body).
func (c *KelvoClient) get(ctx context.Context, target string) (int, []byte, error) {
	req, err := http.NewRequestWithContext(ctx, http.MethodGet, target, nil)
	if err != nil {
		return 0, nil, err
	}
	req.Header.Set("Client-Agent", c.clientAgent)
	resp, err := c.httpClient.Do(req)
	if err != nil {
		return 0, nil, err
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, body, nil
}

func (c *KelvoClient) FetchModelStats(ctx context.Context) ([]ModelStatus, error) {
	code, body, err := c.get(ctx, c.baseURL+"/status/models")
	if err != nil {
		return nil, err
	}
	if code >= 300 {
		return nil, fmt.Errorf("models request failed: %s", string(body))
	}
	var out []ModelStatus // one JSON value; what follows it is not examined
	if err := json.NewDecoder(bytes.NewReader(body)).Decode(&out); err != nil {
		return nil, err
	}
	return out, nil
}

func (c *KelvoClient) JobStatus(ctx context.Context, id string) (JobStatusResponse, error) {
	var out JobStatusResponse
	code, body, err := c.get(ctx, c.baseURL+"/generate/status/"+url.PathEscape(id))
	if err != nil {
		return out, err
	}
	if code != http.StatusOK {
		return out, fmt.Errorf("job status failed (%d): %s", code, string(body))
	}
	if err := json.Unmarshal(body, &out); err != nil {
		return JobStatusResponse{}, err
	}
	return out, nil
}

// ---------------------------------------------------------------------------
// live statistics matching
// ---------------------------------------------------------------------------

var modelNameAliases = map[string][]string{
	"wan2.2_ti2v_5B":     {"wan2.2_ti2v_5b", "wan2_2_ti2v_5b", "wan2.2-ti2v-5b", "wan2.2_ti2v_5B"},
	"wan2.2-t2v-a14b":    {"wan2_2_t2v_14b", "wan2.2-t2v-14b", "wan2.2_t2v_a14b", "wan2.2-t2v-a14b"},
	"wan2.2-t2v-a14b-hq": {"wan2_2_t2v_14b_hq", "wan2.2-t2v-14b-hq", "wan2.2_t2v_a14b_hq", "wan2.2-t2v-a14b-hq"},
	"FLUX.1-dev":         {"flux.1-dev", "flux1-dev", "flux1.dev", "flux1_dev", "FLUX.1-dev"},
	"flux.1-krea-dev":    {"flux1-krea-dev", "flux1_krea_dev", "flux.1_krea_dev", "krea", "flux.1-krea-dev"},
	"FLUX.1-dev-Kontext-fp8-scaled": {"flux.1-dev-kontext-fp8-scaled", "flux1-dev-kontext-fp8-scaled",
		"flux1_dev_kontext_fp8_scaled", "flux_kontext_dev_basic", "FLUX.1-dev-Kontext-fp8-scaled"},
	"Flux.1-Schnell fp8 (Compact)": {"flux.1-schnell fp8 (compact)", "flux1-schnell-fp8-compact", "flux.1-schnell",
		"Flux.1-Schnell fp8 (Compact)"},
	"Chroma":   {"chroma", "chroma_final", "Chroma"},
	"SDXL 1.0": {"sdxl 1.0", "sdxl1", "sdxl", "sdxl1.0", "SDXL 1.0"},
	"ltxv":     {"ltx-video", "ltxv-13b", "ltxv"},
	"ICBINP - I Can't Believe It's Not Photography": {"icbinp", "icbinp - i can't believe it's not photography"},
	"ICBINP XL": {"icbinp xl", "icbinp-xl", "ICBINP XL"},
}

func buildStatsIndex(stats []ModelStatus) map[string]ModelStatus {
	byName := make(map[string]ModelStatus, 2*len(stats))
	for _, st := range stats {
		byName[strings.ToLower(st.Name)] = st
		byName[st.Name] = st
	}
	return byName
}

func searchAliases(aliases []string, byName map[string]ModelStatus) (ModelStatus, bool) {
	for _, al := range aliases {
		if st, ok := byName[strings.ToLower(al)]; ok {
			return st, true
		}
		if st, ok := byName[al]; ok {
			return st, true
		}
	}
	return ModelStatus{}, false
}

var sepReplacer = strings.NewReplacer("-", "_", ".", "_")

func lookupModelStats(presetID string, byName map[string]ModelStatus) ModelStatus {
	if st, ok := byName[presetID]; ok {
		return st
	}
	presetLower := strings.ToLower(presetID)
	if st, ok := byName[presetLower]; ok {
		return st
	}
	if aliases, ok := modelNameAliases[presetID]; ok {
		if st, ok := searchAliases(aliases, byName); ok {
			return st
		}
	}
	for _, aliases := range modelNameAliases {
		for _, al := range aliases {
			if strings.EqualFold(al, presetID) {
				if st, ok := searchAliases(aliases, byName); ok {
					return st
				}
			}
		}
	}
	target := sepReplacer.Replace(presetLower)
	for k, st := range byName {
		if sepReplacer.Replace(strings.ToLower(k)) == target {
			return st
		}
	}
	return ModelStatus{}
}

// ---------------------------------------------------------------------------
// views
// ---------------------------------------------------------------------------

type ModelView struct {
	ID                   string        `json:"id"`
	DisplayName          string        `json:"displayName"`
	Type                 string        `json:"type"`
	Description          string        `json:"description"`
	Tags                 []string      `json:"tags"`
	Capabilities         []string      `json:"capabilities"`
	Samplers             []string      `json:"samplers"`
	Schedulers           []string      `json:"schedulers"`
	Status               string        `json:"status"`
	OnlineWorkers        int64         `json:"onlineWorkers"`
	QueueLength          int64         `json:"queueLength"`
	EstimatedWaitSeconds float64       `json:"estimatedWaitSeconds"`
	Defaults             ModelDefaults `json:"defaults"`
	Limits               ModelLimits   `json:"limits"`
	OnChain              bool          `json:"onChain"`
	Constraints          *struct{}     `json:"constraints,omitempty"` // never set: the registry is not in this yardstick
}

func buildModelView(p ModelPreset, st ModelStatus) ModelView {
	workers := st.ParseCount()
	status := "offline"
	if workers > 0 {
		status = "online"
	}
	return ModelView{
		ID: p.ID, DisplayName: p.DisplayName, Type: p.Type, Description: p.Description,
		Tags: p.Tags, Capabilities: p.Capabilities, Samplers: p.Samplers, Schedulers: p.Schedulers,
		Status: status, OnlineWorkers: workers, QueueLength: st.ParseQueued(), EstimatedWaitSeconds: st.ParseETA(),
		Defaults: p.Defaults, Limits: p.Limits,
	}
}

type GenerationView struct {
	ID       string `json:"id"`
	Seed     string `json:"seed"`
	Kind     string `json:"kind"`
	MimeType string `json:"mimeType"`
	URL      string `json:"url,omitempty"`
	Base64   string `json:"base64,omitempty"`
}

type JobView struct {
	JobID         string           `json:"jobId"`
	Status        string           `json:"status"`
	Faulted       bool             `json:"faulted"`
	WaitTime      float64          `json:"waitTime"`
	QueuePosition int64            `json:"queuePosition"`
	Processing    int64            `json:"processing"`
	Finished      int64            `json:"finished"`
	Waiting       int64            `json:"waiting"`
	Generations   []GenerationView `json:"generations"`
}

func firstNonEmpty(vals ...string) string {
	for _, v := range vals {
		if strings.TrimSpace(v) != "" {
			return v
		}
	}
	return ""
}

func normalizeBase64(raw string) string {
	s := strings.TrimSpace(raw)
	switch {
	case s == "":
		return ""
	case strings.HasPrefix(s, "data:image"):
		return s
	case len(s) > 50:
		return "data:image/webp;base64," + s
	}
	return ""
}

func buildJobView(st JobStatusResponse) JobView {
	status := "queued"
	switch {
	case st.Faulted:
		status = "faulted"
	case st.Done:
		status = "completed"
	case st.Processing > 0:
		status = "processing"
	}
	gens := make([]GenerationView, 0, len(st.Generations))
	for _, g := range st.Generations {
		v := GenerationView{ID: g.ID, MimeType: g.Mime, Seed: fmt.Sprint(g.Seed)} // nil prints <nil>
		switch {
		case g.Video != "":
			v.Kind, v.URL = "video", g.Video
		case strings.Contains(strings.ToLower(g.Mime), "video"):
			v.Kind, v.URL = "video", firstNonEmpty(g.Video, g.ImgURL, g.Img)
		default:
			v.Kind, v.URL, v.Base64 = "image", firstNonEmpty(g.ImgURL, g.Img), normalizeBase64(g.Image)
			if v.Base64 == "" && strings.HasPrefix(v.URL, "data:image") {
				v.Base64, v.URL = v.URL, ""
			}
		}
		gens = append(gens, v)
	}
	return JobView{JobID: st.ID, Status: status, Faulted: st.Faulted, WaitTime: st.WaitTime,
		QueuePosition: st.QueuePosition, Processing: st.Processing, Finished: st.Finished, Waiting: st.Waiting,
		Generations: gens}
}

// ---------------------------------------------------------------------------
// app, JSON writing, CORS and router
// ---------------------------------------------------------------------------

type App struct {
	cfg        Config
	store      *Store
	catalog    *Catalog
	client     *KelvoClient
	allOrigins bool
	origins    []string // lower-cased exact origins
	patterns   [][2]string
}

func writeJSON(w http.ResponseWriter, status int, payload interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	b, err := json.Marshal(payload)
	if err != nil {
		return
	}
	b = append(b, '\n')
	_, _ = w.Write(b)
}

func writeError(w http.ResponseWriter, status int, err error) {
	writeJSON(w, status, map[string]interface{}{"error": err.Error(), "status": status})
}

var allowedMethods = map[string]bool{"GET": true, "POST": true, "PUT": true, "DELETE": true, "OPTIONS": true}
var allowedHeaders = map[string]bool{"Accept": true, "Content-Type": true, "Apikey": true, "X-Wallet-Address": true, "Origin": true}
var routerMethods = map[string]bool{"CONNECT": true, "DELETE": true, "GET": true, "HEAD": true, "OPTIONS": true,
	"PATCH": true, "POST": true, "PUT": true, "TRACE": true}

func (a *App) setupCORS() {
	list := a.cfg.AllowedOrigins
	if len(list) == 0 {
		list = []string{"*"}
	}
	for _, o := range list {
		o = strings.ToLower(o)
		if o == "*" {
			a.allOrigins = true
			a.origins, a.patterns = nil, nil
			return
		}
		if i := strings.Index(o, "*"); i >= 0 {
			a.patterns = append(a.patterns, [2]string{o[:i], o[i+1:]})
		} else {
			a.origins = append(a.origins, o)
		}
	}
}

func (a *App) originAllowed(origin string) bool {
	if a.allOrigins {
		return true
	}
	o := strings.ToLower(origin)
	for _, x := range a.origins {
		if x == o {
			return true
		}
	}
	for _, p := range a.patterns {
		if len(o) >= len(p[0])+len(p[1]) && strings.HasPrefix(o, p[0]) && strings.HasSuffix(o, p[1]) {
			return true
		}
	}
	return false
}

func parseHeaderList(v string) []string {
	out := []string{}
	var cur []byte
	upper := true
	for i := 0; i < len(v); i++ {
		c := v[i]
		switch {
		case c >= 'a' && c <= 'z', c >= 'A' && c <= 'Z':
			if upper {
				cur = append(cur, byte(strings.ToUpper(string(c))[0]))
			} else {
				cur = append(cur, byte(strings.ToLower(string(c))[0]))
			}
		case c >= '0' && c <= '9', c == '-', c == '_', c == '.':
			cur = append(cur, c)
		}
		if c == ' ' || c == ',' || i == len(v)-1 {
			if len(cur) > 0 {
				out = append(out, string(cur))
				cur = nil
			}
			upper = true
		} else {
			upper = c == '-'
		}
	}
	return out
}

// cors runs the CORS layer; it reports true when it answered a preflight.
func (a *App) cors(w http.ResponseWriter, r *http.Request) bool {
	h := w.Header()
	origin := r.Header.Get("Origin")
	acrm := r.Header.Get("Access-Control-Request-Method")
	if r.Method == "OPTIONS" && acrm != "" {
		h.Add("Vary", "Origin")
		h.Add("Vary", "Access-Control-Request-Method")
		h.Add("Vary", "Access-Control-Request-Headers")
		func() {
			if origin == "" || !a.originAllowed(origin) {
				return
			}
			m := strings.ToUpper(acrm)
			if m != "OPTIONS" && !allowedMethods[m] {
				return
			}
			names := parseHeaderList(r.Header.Get("Access-Control-Request-Headers"))
			for _, n := range names {
				if !allowedHeaders[n] {
					return
				}
			}
			if a.allOrigins {
				h.Set("Access-Control-Allow-Origin", "*")
			} else {
				h.Set("Access-Control-Allow-Origin", origin)
			}
			h.Set("Access-Control-Allow-Methods", m)
			if len(names) > 0 {
				h.Set("Access-Control-Allow-Headers", strings.Join(names, ", "))
			}
			h.Set("Access-Control-Allow-Credentials", "true")
		}()
		w.WriteHeader(http.StatusOK)
		return true
	}
	h.Add("Vary", "Origin")
	if origin == "" || !a.originAllowed(origin) {
		return false
	}
	m := strings.ToUpper(r.Method)
	if m != "OPTIONS" && !allowedMethods[m] {
		return false
	}
	if a.allOrigins {
		h.Set("Access-Control-Allow-Origin", "*")
	} else {
		h.Set("Access-Control-Allow-Origin", origin)
	}
	h.Set("Access-Control-Allow-Credentials", "true")
	return false
}

type route map[string]func(http.ResponseWriter, *http.Request, string)

func dispatch(w http.ResponseWriter, r *http.Request, rt route, param string) {
	if fn, ok := rt[r.Method]; ok {
		fn(w, r, param)
		return
	}
	for m := range rt {
		w.Header().Add("Allow", m)
	}
	w.WriteHeader(http.StatusMethodNotAllowed)
}

func (a *App) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if a.cors(w, r) {
		return
	}
	path := r.URL.Path
	if r.URL.RawPath != "" {
		path = r.URL.RawPath
	}
	if path == "" {
		path = "/"
	}
	if !routerMethods[r.Method] {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	switch {
	case path == "/health":
		dispatch(w, r, route{"GET": a.handleHealth}, "")
		return
	case path == "/api/models":
		dispatch(w, r, route{"GET": a.handleListModels}, "")
		return
	case path == "/api/jobs":
		dispatch(w, r, route{"POST": a.notInBaseline}, "")
		return
	case path == "/api/gallery":
		dispatch(w, r, route{"GET": a.handleListGallery, "POST": a.handleAddToGallery}, "")
		return
	case strings.HasPrefix(path, "/api/models/"):
		if id := path[len("/api/models/"):]; id != "" && !strings.Contains(id, "/") {
			dispatch(w, r, route{"GET": a.handleGetModel}, id)
			return
		}
	case strings.HasPrefix(path, "/api/jobs/"):
		if id := path[len("/api/jobs/"):]; id != "" && !strings.Contains(id, "/") {
			dispatch(w, r, route{"GET": a.handleJobStatus}, id)
			return
		}
	case strings.HasPrefix(path, "/api/gallery/"):
		seg := strings.Split(path[len("/api/gallery/"):], "/")
		switch {
		case len(seg) == 1 && seg[0] != "":
			dispatch(w, r, route{"GET": a.handleGetGalleryItem, "DELETE": a.handleDeleteGalleryItem}, seg[0])
			return
		case len(seg) == 2 && seg[0] == "wallet" && seg[1] != "":
			dispatch(w, r, route{"GET": a.handleListByWallet}, seg[1])
			return
		case len(seg) == 2 && seg[1] == "media":
			dispatch(w, r, route{"GET": a.notInBaseline}, seg[0])
			return
		}
	}
	http.NotFound(w, r) // "404 page not found\n", text/plain; charset=utf-8, nosniff
}

// ---------------------------------------------------------------------------
// handlers
// ---------------------------------------------------------------------------

func (a *App) handleHealth(w http.ResponseWriter, r *http.Request, _ string) {
	writeJSON(w, http.StatusOK, map[string]string{"status": "ok"})
}

func (a *App) notInBaseline(w http.ResponseWriter, r *http.Request, _ string) {
	writeError(w, http.StatusNotImplemented, errors.New("not part of the performance baseline"))
}

func (a *App) handleListModels(w http.ResponseWriter, r *http.Request, _ string) {
	ctx, cancel := context.WithTimeout(r.Context(), 15*time.Second)
	defer cancel()
	stats, err := a.client.FetchModelStats(ctx)
	if err != nil {
		writeError(w, http.StatusBadGateway, err)
		return
	}
	for _, st := range stats {
		count, queued := st.ParseCount(), st.ParseQueued()
		if queued > 0 || count > 0 {
			log.Printf("Kelvo API: name=%q workers=%d queued=%d eta=%.1f", st.Name, count, queued, st.ParseETA())
		}
	}
	byName := buildStatsIndex(stats)
	views := make([]ModelView, 0, len(a.catalog.items))
	for _, p := range a.catalog.items {
		views = append(views, buildModelView(p, lookupModelStats(p.ID, byName)))
	}
	sort.Slice(views, func(i, j int) bool { return views[i].DisplayName < views[j].DisplayName })
	writeJSON(w, http.StatusOK, struct {
		ChainSource bool        `json:"chainSource"`
		Models      []ModelView `json:"models"`
	}{false, views})
}

func (a *App) handleGetModel(w http.ResponseWriter, r *http.Request, id string) {
	p, ok := a.catalog.items[id]
	if !ok {
		writeError(w, http.StatusNotFound, fmt.Errorf("model %s not found", id))
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), 15*time.Second)
	defer cancel()
	stats, err := a.client.FetchModelStats(ctx)
	if err != nil {
		writeError(w, http.StatusBadGateway, err)
		return
	}
	writeJSON(w, http.StatusOK, buildModelView(p, lookupModelStats(p.ID, buildStatsIndex(stats))))
}

func (a *App) handleJobStatus(w http.ResponseWriter, r *http.Request, id string) {
	if id == "" {
		writeError(w, http.StatusBadRequest, errors.New("job id required"))
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), 20*time.Second)
	defer cancel()
	st, err := a.client.JobStatus(ctx, id)
	if err != nil {
		writeError(w, http.StatusBadGateway, err)
		return
	}
	writeJSON(w, http.StatusOK, buildJobView(st))
}

func (a *App) handleListGallery(w http.ResponseWriter, r *http.Request, _ string) {
	q := r.URL.Query()
	typ := q.Get("type")
	limit := 25
	if s := q.Get("limit"); s != "" {
		if n, err := strconv.Atoi(s); err == nil && n >= 1 && n <= 100 {
			limit = n
		}
	}
	offset := 0
	if s := q.Get("offset"); s != "" {
		if n, err := strconv.Atoi(s); err == nil && n >= 0 {
			offset = n
		}
	}
	writeJSON(w, http.StatusOK, a.store.List(typ, limit, offset))
}

type AddToGalleryRequest struct {
	JobID          string `json:"jobId"`
	ModelID        string `json:"modelId"`
	ModelName      string `json:"modelName"`
	Prompt         string `json:"prompt"`
	NegativePrompt string `json:"negativePrompt"`
	Type           string `json:"type"`
	IsNSFW         bool   `json:"isNsfw"`
	IsPublic       bool   `json:"isPublic"`
	WalletAddress  string `json:"walletAddress"`
}

func (a *App) handleAddToGallery(w http.ResponseWriter, r *http.Request, _ string) {
	var req AddToGalleryRequest
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		writeError(w, http.StatusBadRequest, err)
		return
	}
	if req.JobID == "" || req.Prompt == "" {
		writeError(w, http.StatusBadRequest, errors.New("jobId and prompt are required"))
		return
	}
	a.store.Add(GalleryItem{
		JobID: req.JobID, ModelID: req.ModelID, ModelName: req.ModelName, Prompt: req.Prompt,
		NegativePrompt: req.NegativePrompt, Type: req.Type, IsNSFW: req.IsNSFW, IsPublic: req.IsPublic,
		WalletAddress: req.WalletAddress,
	})
	log.Printf("Gallery: added job %s (model=%s, type=%s, wallet=%s, public=%v)",
		req.JobID, req.ModelName, req.Type, req.WalletAddress, req.IsPublic)
	writeJSON(w, http.StatusOK, map[string]interface{}{"success": true, "message": "Added to gallery"})
}

func (a *App) handleListByWallet(w http.ResponseWriter, r *http.Request, wallet string) {
	if wallet == "" {
		writeError(w, http.StatusBadRequest, errors.New("wallet address is required"))
		return
	}
	limit := 100
	if s := r.URL.Query().Get("limit"); s != "" {
		if n, err := strconv.Atoi(s); err == nil && n > 0 {
			limit = n
		}
	}
	items := a.store.ListByWallet(wallet, limit)
	writeJSON(w, http.StatusOK, map[string]interface{}{"items": items, "count": len(items), "wallet": wallet})
}

func (a *App) handleGetGalleryItem(w http.ResponseWriter, r *http.Request, id string) {
	if id == "" {
		writeError(w, http.StatusBadRequest, errors.New("job ID is required"))
		return
	}
	item, ok := a.store.Get(id)
	if !ok {
		writeError(w, http.StatusNotFound, errors.New("gallery item not found"))
		return
	}
	writeJSON(w, http.StatusOK, item)
}

func (a *App) handleDeleteGalleryItem(w http.ResponseWriter, r *http.Request, id string) {
	if id == "" {
		writeError(w, http.StatusBadRequest, errors.New("job ID is required"))
		return
	}
	requester := strings.ToLower(strings.TrimSpace(r.Header.Get("X-Wallet-Address")))
	if requester == "" {
		writeError(w, http.StatusUnauthorized, errors.New("wallet address required - connect your wallet to delete"))
		return
	}
	item, ok := a.store.Get(id)
	if !ok {
		writeError(w, http.StatusNotFound, errors.New("gallery item not found"))
		return
	}
	owner := strings.ToLower(strings.TrimSpace(item.WalletAddress))
	if owner == "" {
		log.Printf("Gallery: deleting legacy item %s with no wallet (requested by %s)", id, requester)
	} else if owner != requester {
		writeError(w, http.StatusForbidden, errors.New("you can only delete your own gallery items"))
		return
	}
	if !a.store.Remove(id) {
		writeError(w, http.StatusInternalServerError, errors.New("failed to remove from gallery"))
		return
	}
	log.Printf("Gallery: deleted job %s (model=%s, type=%s, owner=%s, requestedBy=%s)",
		id, item.ModelName, item.Type, item.WalletAddress, requester)
	writeJSON(w, http.StatusOK, map[string]interface{}{"success": true, "message": "Removed from gallery", "jobId": id})
}

// ---------------------------------------------------------------------------
// start-up
// ---------------------------------------------------------------------------

func main() {
	cfg := loadConfig()
	raw, err := os.ReadFile(cfg.ModelPresetPath)
	if err != nil {
		log.Fatalf("failed to initialise app: %v", fmt.Errorf("read presets: %w", err))
	}
	catalog, err := loadCatalog(raw)
	if err != nil {
		log.Fatalf("failed to initialise app: %v", fmt.Errorf("decode presets: %w", err))
	}
	app := &App{
		cfg:     cfg,
		store:   NewStore(cfg.GalleryStorePath, 500),
		catalog: catalog,
		client:  NewClient(cfg.APIBaseURL, cfg.ClientAgent),
	}
	app.setupCORS()
	log.Printf("Gallery store initialized with %d items", app.store.List("", 1000, 0).Total)
	log.Printf("R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)")
	log.Printf("KELVO gallery API listening on %s", cfg.Address)
	srv := &http.Server{Addr: cfg.Address, Handler: app}
	log.Fatalf("server stopped: %v", srv.ListenAndServe())
}
